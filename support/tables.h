#pragma once

// Definitions of the tables a and c for programs other than loadsum (tests,
// benchmarks), which run the region without the driver.

// Sets a(i) = i and c(i) = 1 for every i, as the driver does before the region.
void fill_tables();

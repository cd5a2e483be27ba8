#pragma once

// Sets a(i) = i and c(i) = 1 for every i, the state the region starts from.
void fill_tables();

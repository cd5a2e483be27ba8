# cmake -DIN=CHANGELOG.md -DOUT=changelog -DPACKAGE=name -DMAINTAINER="Name <mail>" -P debian_changelog.cmake
#
# Writes CHANGELOG.md as a Debian changelog, the format dpkg and lintian read in
# a native package's usr/share/doc/<package>/changelog.gz. Each "## VERSION —
# YYYY-MM-DD" heading starts an entry dated that day at midnight UTC, or at
# the time a heading "## VERSION — YYYY-MM-DD HH:MM UTC" gives; each
# paragraph and each "- " item under it becomes one "  * " item, wrapped at 78
# columns. The output depends on the input alone.

foreach(var IN ITEMS IN OUT PACKAGE MAINTAINER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "debian_changelog.cmake: -D${var}=... is missing")
  endif()
endforeach()

set(out "")
set(item "")
set(version "")
set(trailer "")

# Appends the item gathered so far, wrapped, to out.
macro(flush_item)
  if(NOT item STREQUAL "")
    string(STRIP "${item}" words)
    string(REGEX REPLACE "[ \t]+" ";" words "${words}")
    set(line "  *")
    foreach(word IN LISTS words)
      string(LENGTH "${line} ${word}" width)
      if(width GREATER 78 AND NOT line MATCHES "^ +\\*?$")
        string(APPEND out "${line}\n")
        set(line "    ${word}")
      else()
        set(line "${line} ${word}")
      endif()
    endforeach()
    string(APPEND out "${line}\n")
    set(item "")
  endif()
endmacro()

# Appends the finished entry's trailer line, if an entry is open.
macro(close_entry)
  flush_item()
  if(NOT version STREQUAL "")
    string(APPEND out "\n${trailer}\n")
  endif()
endmacro()

set(weekdays Sun Mon Tue Wed Thu Fri Sat)
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)

# A semicolon would split the lines and words as a list separator: it travels
# as the byte 0x01 and is put back at the end.
string(ASCII 1 semicolon)
file(READ "${IN}" content)
string(REPLACE ";" "${semicolon}" content "${content}")
string(REPLACE "\n" ";" lines "${content}")
foreach(text IN LISTS lines)
  if(text MATCHES "^## ([0-9][^ ]*) .* ([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])( ([0-2][0-9]:[0-5][0-9]) UTC)?$")
    set(heading "${CMAKE_MATCH_1};${CMAKE_MATCH_2};${CMAKE_MATCH_3};${CMAKE_MATCH_4}")
    set(clock "00:00")
    if(CMAKE_MATCH_6)
      set(clock "${CMAKE_MATCH_6}")
    endif()
    close_entry()
    if(NOT version STREQUAL "")
      string(APPEND out "\n")
    endif()
    list(GET heading 0 version)
    list(GET heading 1 y)
    list(GET heading 2 m)
    list(GET heading 3 d)
    math(EXPR m "${m}")
    math(EXPR d "${d}")
    # Day of the week (Sakamoto's method), 0 = Sunday.
    set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
    math(EXPR mi "${m} - 1")
    list(GET offsets ${mi} off)
    set(yy ${y})
    if(m LESS 3)
      math(EXPR yy "${y} - 1")
    endif()
    math(EXPR wd "(${yy} + ${yy} / 4 - ${yy} / 100 + ${yy} / 400 + ${off} + ${d}) % 7")
    list(GET weekdays ${wd} wday)
    list(GET months ${mi} mon)
    string(APPEND out "${PACKAGE} (${version}) unstable; urgency=medium\n\n")
    set(trailer " -- ${MAINTAINER}  ${wday}, ${d} ${mon} ${y} ${clock}:00 +0000")
  elseif(version STREQUAL "")
    # The title and anything else before the first entry.
  elseif(text MATCHES "^- (.*)$")
    set(first "${CMAKE_MATCH_1}")  # before flush_item's own matches
    flush_item()
    set(item "${first}")
  elseif(text MATCHES "^[ \t]*$")
    flush_item()
  else()
    string(STRIP "${text}" text)
    string(APPEND item " ${text}")
  endif()
endforeach()
close_entry()

if(version STREQUAL "")
  message(FATAL_ERROR "debian_changelog.cmake: no '## VERSION — DATE' heading in ${IN}")
endif()
string(REPLACE "${semicolon}" ";" out "${out}")
file(WRITE "${OUT}" "${out}")

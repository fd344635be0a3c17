# Turns src/ftp/charsets.tsv (a header line "name<TAB>codepage", then one row
# for each character-set name or alias, in registry order) into the rows of
# the C++ charset table, with entry 0 (empty name, code page 0) in front.
#   cmake -DINPUT=charsets.tsv -DOUTPUT=IdCharsetTable.inc -P GenerateCharsetTable.cmake
# The build stops on a malformed file, a name given twice (ignoring case) or
# a binding row that does not hold.
if(NOT INPUT OR NOT OUTPUT)
  message(FATAL_ERROR "GenerateCharsetTable: INPUT and OUTPUT are required")
endif()

file(READ "${INPUT}" _text)
# file(READ) drops carriage returns, so a CRLF file shows up as a length that
# differs from the size on disk.
file(SIZE "${INPUT}" _size)
string(LENGTH "${_text}" _length)
if(NOT _size EQUAL _length)
  message(FATAL_ERROR "${INPUT}: carriage returns found; the file must have LF line ends")
endif()
# Names are plain printable ASCII without ";", so a CMake list of lines is safe.
string(REGEX REPLACE "\n$" "" _text "${_text}")
string(REPLACE "\n" ";" _lines "${_text}")
list(POP_FRONT _lines _header)
if(NOT _header STREQUAL "name\tcodepage")
  message(FATAL_ERROR "${INPUT}: the first line must be the header 'name<TAB>codepage'")
endif()

set(_rows "    {u\"\", 0},\n")
set(_count 0)
set(_line_no 1)
foreach(_line IN LISTS _lines)
  math(EXPR _line_no "${_line_no} + 1")
  if(NOT _line MATCHES "^([!-~]+)\t([0-9]+)$")
    message(FATAL_ERROR "${INPUT}:${_line_no}: expected 'name<TAB>codepage', found '${_line}'")
  endif()
  set(_name "${CMAKE_MATCH_1}")
  set(_cp "${CMAKE_MATCH_2}")
  if(_name MATCHES "[\"\\\\;]")
    message(FATAL_ERROR "${INPUT}:${_line_no}: name '${_name}' has a character the table cannot hold")
  endif()
  if(_cp GREATER 65535)
    message(FATAL_ERROR "${INPUT}:${_line_no}: code page ${_cp} does not fit 16 bits")
  endif()
  string(TOUPPER "${_name}" _upper)
  string(MD5 _key "${_upper}")
  if(DEFINED _seen_${_key})
    message(FATAL_ERROR "${INPUT}:${_line_no}: '${_name}' repeats line ${_seen_${_key}} (ignoring case)")
  endif()
  set(_seen_${_key} ${_line_no})
  set(_cp_${_key} ${_cp})
  string(APPEND _rows "    {u\"${_name}\", ${_cp}},\n")
  math(EXPR _count "${_count} + 1")
endforeach()

# Rows the library's users rely on.
set(_binding
  "US-ASCII=20127" "ANSI_X3.4-1968=20127" "ASCII=20127" "us=20127" "IBM367=20127"
  "ISO-8859-1=28591" "latin1=28591" "ISO-8859-9=28599" "windows-1254=1254" "UTF-8=65001"
  "UTF-16=1200" "UTF-16LE=1200" "Shift_JIS=932" "GB2312=936" "Big5=950" "KOI8-R=20866")
foreach(_pair IN LISTS _binding)
  string(REPLACE "=" ";" _pair "${_pair}")
  list(GET _pair 0 _name)
  list(GET _pair 1 _cp)
  string(TOUPPER "${_name}" _upper)
  string(MD5 _key "${_upper}")
  if(NOT DEFINED _cp_${_key})
    message(FATAL_ERROR "${INPUT}: the binding row '${_name}' is missing")
  endif()
  if(NOT _cp_${_key} EQUAL _cp)
    message(FATAL_ERROR "${INPUT}: '${_name}' must map to code page ${_cp}, not ${_cp_${_key}}")
  endif()
endforeach()

math(EXPR _entries "${_count} + 1")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from charsets.tsv by cmake/GenerateCharsetTable.cmake. Do not edit.\n"
  "// ${_entries} entries: entry 0 and ${_count} registry names.\n"
  "${_rows}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")

# Checks that no source of a layer includes a header of a layer above it or beside it.
#
#   cmake -DROOT=<dir> -DLAYERS=<folder>=<folder>,<folder>...|... -P CheckLayers.cmake
#
# Each entry of LAYERS names a layer's folder (relative to ROOT) and the folders its sources may
# include: its own and those of the layers it links. A source or a header belongs to the longest
# layer folder that holds it (a layer's folder may hold the folder of a layer above it). An
# include of a header of a layer that is not in the including source's list is a violation;
# every violation is printed and the script fails. Includes of other folders (system headers,
# tests, tools) are not layers and pass.

cmake_minimum_required(VERSION 3.25)

get_filename_component(ROOT "${ROOT}" ABSOLUTE)
string(REPLACE "|" ";" entries "${LAYERS}")
set(folders)
foreach(entry IN LISTS entries)
  string(FIND "${entry}" "=" equals)
  string(SUBSTRING "${entry}" 0 ${equals} folder)
  math(EXPR start "${equals} + 1")
  string(SUBSTRING "${entry}" ${start} -1 allowed)
  string(REPLACE "," ";" allowed "${allowed}")
  list(APPEND folders "${folder}")
  set("allowed_${folder}" ${allowed})
endforeach()

# The layer that owns a path: the longest layer folder that holds it, or nothing.
function(owner_of path out)
  set(owner "")
  foreach(candidate IN LISTS folders)
    string(LENGTH "${candidate}" length)
    string(LENGTH "${owner}" owner_length)
    if(path MATCHES "^${candidate}/" AND length GREATER owner_length)
      set(owner "${candidate}")
    endif()
  endforeach()
  set(${out} "${owner}" PARENT_SCOPE)
endfunction()

set(violations)
set(checked 0)
foreach(folder IN LISTS folders)
  file(GLOB_RECURSE sources LIST_DIRECTORIES false RELATIVE "${ROOT}"
    "${ROOT}/${folder}/*.h" "${ROOT}/${folder}/*.cpp")
  foreach(source IN LISTS sources)
    # A source in the folder of a layer above this one is that layer's.
    owner_of("${source}" source_owner)
    if(NOT source_owner STREQUAL folder)
      continue()
    endif()
    math(EXPR checked "${checked} + 1")
    file(STRINGS "${ROOT}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "#[ \t]*include[ \t]*[\"<]([^\">]+)[\">]")
        continue()
      endif()
      set(included "${CMAKE_MATCH_1}")
      owner_of("${included}" owner)
      if(owner AND NOT owner IN_LIST "allowed_${folder}")
        list(APPEND violations "${source} (layer ${folder}) includes ${included} (layer ${owner})")
      endif()
    endforeach()
  endforeach()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "No sources found below ${ROOT} for the layers ${folders}")
endif()
if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "A layer includes a header of a layer it does not link:\n  ${text}")
endif()
message(STATUS "${checked} sources of ${folders} include only the layers they link")

# Checks that no source of a layer includes a header of a layer above it or beside it.
#
#   cmake -DROOT=<dir> -DLAYERS=<folder>=<folder>,<folder>...|... -P CheckLayers.cmake
#
# Each entry of LAYERS names a layer's folder (relative to ROOT) and the folders its sources may
# include: its own and those of the layers it links. An include of a header below a folder that
# is some layer's but not in that list is a violation; every violation is printed and the script
# fails. Includes of other folders (system headers, tests, tools) are not layers and pass.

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

set(violations)
set(checked 0)
foreach(folder IN LISTS folders)
  file(GLOB_RECURSE sources LIST_DIRECTORIES false RELATIVE "${ROOT}"
    "${ROOT}/${folder}/*.h" "${ROOT}/${folder}/*.cpp")
  foreach(source IN LISTS sources)
    math(EXPR checked "${checked} + 1")
    file(STRINGS "${ROOT}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "#[ \t]*include[ \t]*[\"<]([^\">]+)[\">]")
        continue()
      endif()
      set(included "${CMAKE_MATCH_1}")
      # The layer that owns the header: the longest layer folder that holds it.
      set(owner "")
      foreach(candidate IN LISTS folders)
        string(LENGTH "${candidate}" length)
        string(LENGTH "${owner}" owner_length)
        if(included MATCHES "^${candidate}/" AND length GREATER owner_length)
          set(owner "${candidate}")
        endif()
      endforeach()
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

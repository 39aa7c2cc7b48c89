# vireo_library(<target> <folder under src/> LIBS <deps...>)
# Every .cpp below the folder, in subfolders too, belongs to the library; a folder without sources
# yet gives an interface library so dependents still configure. Each call claims its folder for
# vireo_check_source_folders().
function(vireo_library target folder)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${folder}/*.cpp)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_LIBS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${ARG_LIBS})
  endif()
  vireo_claim_source_folder(${folder})
endfunction()

# vireo_claim_source_folder(<folder under src/>): the folder's sources are built by some target.
function(vireo_claim_source_folder folder)
  set_property(GLOBAL APPEND PROPERTY VIREO_CLAIMED_SOURCE_FOLDERS ${folder})
endfunction()

# Fails the configure when a source file under src/ lies outside every claimed folder (a new
# library folder without its vireo_library() line, or a file directly in src/), so no source can
# be left out of the build silently.
function(vireo_check_source_folders)
  get_property(claimed GLOBAL PROPERTY VIREO_CLAIMED_SOURCE_FOLDERS)
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/src
    ${PROJECT_SOURCE_DIR}/src/*.cpp ${PROJECT_SOURCE_DIR}/src/*.cc ${PROJECT_SOURCE_DIR}/src/*.c)
  foreach(source ${all_sources})
    string(REGEX MATCH "^[^/]+/" top "${source}")
    string(REGEX REPLACE "/$" "" top "${top}")
    if(NOT top OR NOT top IN_LIST claimed)
      message(FATAL_ERROR "src/${source} belongs to no target: give its folder a vireo_library() line "
                          "in CMakeLists.txt (every source below a library folder is built with it)")
    endif()
  endforeach()
endfunction()

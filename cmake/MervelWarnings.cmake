# One INTERFACE target carries the warning flags; every target of ours links it.
add_library(mervel_warnings INTERFACE)
target_compile_options(mervel_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
  -Woverloaded-virtual -Wimplicit-fallthrough)
option(MERVEL_WERROR "Treat warnings as errors" OFF)
if(MERVEL_WERROR)
  target_compile_options(mervel_warnings INTERFACE -Werror)
endif()

# mervel_library(name DIR dir DEPS ...): a static library of every .cpp in dir (globbed, so that adding
# a module needs no edit here), headers included from the repository root ("json/value.hpp").
function(mervel_library name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  if(NOT sources)
    # A library whose modules are not written yet still links.
    set(sources ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${sources} "")
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE mervel_warnings)
endfunction()

# Warnings and sanitizer flags for every target of the project, through one INTERFACE target.
add_library(kestrum_options INTERFACE)
target_compile_options(kestrum_options INTERFACE -Wall -Wextra)
target_include_directories(kestrum_options INTERFACE ${PROJECT_SOURCE_DIR})

if(KESTRUM_SANITIZE STREQUAL "address")
  target_compile_options(kestrum_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g)
  target_link_options(kestrum_options INTERFACE -fsanitize=address,undefined)
elseif(KESTRUM_SANITIZE STREQUAL "thread")
  target_compile_options(kestrum_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer -g)
  target_link_options(kestrum_options INTERFACE -fsanitize=thread)
elseif(NOT KESTRUM_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KESTRUM_SANITIZE must be empty, 'address' or 'thread'")
endif()

# kestrum_library(<name> DEPS <targets...>): one static library from the .cpp files of the
# current folder; its public headers are the .h files beside them.
function(kestrum_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
                                      ${CMAKE_CURRENT_SOURCE_DIR}/internal/*.cpp)
  add_library(${name} STATIC ${sources})
  target_link_libraries(${name} PUBLIC kestrum_options ${ARG_DEPS})
endfunction()

# Project-wide compile settings and the helpers every folder uses.

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
if(LUKOVA_WERROR)
  add_compile_options(-Werror)
endif()

if(LUKOVA_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(LUKOVA_SANITIZE AND CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Fuzzing: every library carries libFuzzer's coverage hooks, and the fuzzers
# in fuzz/ always run under AddressSanitizer and UndefinedBehaviorSanitizer.
if(LUKOVA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "LUKOVA_FUZZ needs clang "
            "(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)")
  endif()
  if(LUKOVA_TSAN)
    message(FATAL_ERROR "LUKOVA_FUZZ and LUKOVA_TSAN do not go together")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  if(NOT (LUKOVA_SANITIZE AND CMAKE_BUILD_TYPE STREQUAL "Debug"))
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
  endif()
endif()

# Shared libraries are linked with every symbol resolved, except where
# clang's sanitizer runtime (linked into the executables only) leaves its
# own symbols for the program to provide.
set(LUKOVA_NO_UNDEFINED "LINKER:--no-undefined")
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND (LUKOVA_FUZZ OR LUKOVA_TSAN OR
   (LUKOVA_SANITIZE AND CMAKE_BUILD_TYPE STREQUAL "Debug")))
  set(LUKOVA_NO_UNDEFINED "")
endif()

set(LUKOVA_JAIL "${PROJECT_SOURCE_DIR}/scripts/jail")
set(LUKOVA_INCLUDE_ROOTS
    "${PROJECT_SOURCE_DIR}/src"
    "${PROJECT_SOURCE_DIR}/platform/include")

# lukova_library(<target> [RECURSE] [DEPS <targets...>] [PUBLIC_LIBS <libs...>])
# A static, position-independent library of every .c/.cpp file in the calling
# folder (and its sub-folders with RECURSE).
function(lukova_library target)
  cmake_parse_arguments(L "RECURSE" "" "DEPS;PUBLIC_LIBS" ${ARGN})
  if(L_RECURSE)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
         "${CMAKE_CURRENT_SOURCE_DIR}/*.c" "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  else()
    file(GLOB srcs CONFIGURE_DEPENDS
         "${CMAKE_CURRENT_SOURCE_DIR}/*.c" "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  endif()
  if(NOT srcs)
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${LUKOVA_INCLUDE_ROOTS})
    target_link_libraries(${target} INTERFACE ${L_DEPS} ${L_PUBLIC_LIBS})
    return()
  endif()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${LUKOVA_INCLUDE_ROOTS})
  target_link_libraries(${target} PUBLIC ${L_DEPS} ${L_PUBLIC_LIBS})
  # liblukova.so takes every one of them whole (hosts/CMakeLists.txt).
  set_property(GLOBAL APPEND PROPERTY LUKOVA_STATIC_LIBRARIES ${target})
endfunction()

# lukova_tests(LIBS <targets...> [PID] [SERIAL] [TIMEOUT <s>])
# One GoogleTest executable per *_test.cpp in the calling folder; every test
# runs through the jail (a fresh network namespace, and a PID namespace with PID).
# SERIAL: the tests of one executable never run at the same time (they share
# something beside the program, such as the libraries it loads from there).
function(lukova_tests)
  cmake_parse_arguments(T "PID;SERIAL" "TIMEOUT" "LIBS" ${ARGN})
  find_package(GTest REQUIRED)
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(emu "${LUKOVA_JAIL}")
  if(T_PID)
    list(APPEND emu "--pid")
  endif()
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}/tests" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE "/" "_" prefix "${rel}")
  foreach(t ${tests})
    get_filename_component(name "${t}" NAME_WE)
    set(exe "t_${prefix}_${name}")
    add_executable(${exe} ${t})
    target_include_directories(${exe} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
    target_link_libraries(${exe} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
    target_compile_definitions(${exe} PRIVATE
      LUKOVA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      LUKOVA_BINARY_DIR="${PROJECT_BINARY_DIR}"
      LUKOVA_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/data")
    set_target_properties(${exe} PROPERTIES CROSSCOMPILING_EMULATOR "${emu}")
    set(props TIMEOUT ${T_TIMEOUT})
    if(T_SERIAL)
      list(APPEND props RESOURCE_LOCK ${exe})
    endif()
    gtest_discover_tests(${exe}
      TEST_PREFIX "${prefix}."
      DISCOVERY_TIMEOUT 60
      PROPERTIES ${props})
  endforeach()
endfunction()

include(GoogleTest)
include("${CMAKE_CURRENT_LIST_DIR}/VersionNote.cmake")

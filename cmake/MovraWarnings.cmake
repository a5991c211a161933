# Warning flags per target, so that a parent project that embeds libmovra keeps its own.
# Warnings are errors only where MOVRA_WERROR is on (the top-level build and CI).
function(movra_warnings target)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
    return()
  endif()
  # fmt's pedantic set: conversions, shadowing and casts are where C++ hides its bugs.
  target_compile_options(${target} PRIVATE -Wall -Wextra -pedantic -Wshadow -Wconversion -Wundef -Wcast-qual
    -Wformat=2 $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast> $<$<BOOL:${MOVRA_WERROR}>:-Werror>)
  # clang's -Wconversion also takes in sign conversions, which g++ leaves out in C++: one set
  # of warnings whichever compiler builds (the fuzz targets are built with clang).
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:Clang>:-Wno-sign-conversion>)
endfunction()

# Every target a subdirectory defines, whatever its CMakeLists.txt names them.
function(movra_warnings_in dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    movra_warnings(${t})
  endforeach()
endfunction()

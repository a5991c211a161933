# Warning flags per target, so that a parent project that embeds libmovra keeps its own.
# Warnings are errors only where MOVRA_WERROR is on (the top-level build and CI).
function(movra_warnings target)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
    return()
  endif()
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${MOVRA_WERROR}>:-Werror>)
endfunction()

# Every target a subdirectory defines, whatever its CMakeLists.txt names them.
function(movra_warnings_in dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    movra_warnings(${t})
  endforeach()
endfunction()

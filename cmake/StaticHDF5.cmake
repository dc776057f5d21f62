# HDF5 linked into the program.
#
# A run costs about as much as opening and closing two files, and with the shared library most
# of that is the dynamic loader: Debian's libhdf5 needs some thirty other libraries (curl, TLS,
# LDAP, Kerberos ...) for remote-storage drivers this tool never uses. Linking the static
# library takes in only the parts of HDF5 the tool calls.
#
# Included after find_package(HDF5). Defines, where the installation has a static library that
# a program links with, the INTERFACE target calattr_static_hdf5 (every program that links it,
# the benchmark's floor included, gets the same static HDF5), and the option
# CALATTR_STATIC_HDF5, ON by default exactly when that target exists.

# Sets libs_var and dirs_var to the link line of the static HDF5, or why_var to the reason
# there is none. The library's own dependencies are taken from the installation itself: the
# static target of HDF5's CMake package where there is one, otherwise the link line that
# HDF5's compiler wrapper gives for static linking (what FindHDF5 does with
# HDF5_USE_STATIC_LIBRARIES). Either is checked by linking a small program.
function(calattr_find_static_hdf5 libs_var dirs_var why_var)
  set(libs)
  set(dirs)
  foreach(candidate IN ITEMS hdf5::hdf5-static hdf5-static)
    if(TARGET ${candidate})
      set(libs ${candidate})
      break()
    endif()
  endforeach()
  if(NOT libs)
    if(NOT HDF5_C_COMPILER_EXECUTABLE)
      set(${why_var} "no HDF5 CMake package with a static target and no HDF5 compiler wrapper" PARENT_SCOPE)
      return()
    endif()
    execute_process(COMMAND ${HDF5_C_COMPILER_EXECUTABLE} -show -noshlib
      OUTPUT_VARIABLE line ERROR_QUIET RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT status EQUAL 0)
      set(${why_var} "${HDF5_C_COMPILER_EXECUTABLE} -show -noshlib failed" PARENT_SCOPE)
      return()
    endif()
    separate_arguments(args UNIX_COMMAND "${line}")
    list(POP_FRONT args)  # the compiler the wrapper would run
    set(found_archive FALSE)
    foreach(arg IN LISTS args)
      if(arg MATCHES "^-L(.+)$")
        list(APPEND dirs "${CMAKE_MATCH_1}")
      elseif(arg MATCHES "^-l" OR arg MATCHES "^-pthread$")
        list(APPEND libs "${arg}")
      elseif(arg MATCHES "/lib[^/]*\\.(a|so[.0-9]*)$" AND EXISTS "${arg}")
        # The high-level library is not used; the wrapper lists it for every program.
        if(NOT arg MATCHES "hdf5[^/]*hl[^/]*$")
          list(APPEND libs "${arg}")
          if(arg MATCHES "/libhdf5\\.a$")
            set(found_archive TRUE)
          endif()
        endif()
      endif()
    endforeach()
    if(NOT found_archive)
      set(${why_var} "${HDF5_C_COMPILER_EXECUTABLE} names no static libhdf5.a" PARENT_SCOPE)
      return()
    endif()
  endif()

  include(CheckCSourceCompiles)
  set(CMAKE_REQUIRED_QUIET ON)
  set(CMAKE_REQUIRED_INCLUDES ${HDF5_INCLUDE_DIRS})
  set(CMAKE_REQUIRED_LIBRARIES ${libs})
  list(TRANSFORM dirs PREPEND "-L" OUTPUT_VARIABLE CMAKE_REQUIRED_LINK_OPTIONS)
  # A new result for every new link line, so that a configure against another HDF5 checks again.
  string(MD5 key "${libs};${dirs}")
  check_c_source_compiles("#include <hdf5.h>
    int main(void) { return H5open() < 0; }" CALATTR_STATIC_HDF5_LINKS_${key})
  if(NOT CALATTR_STATIC_HDF5_LINKS_${key})
    set(${why_var} "a program does not link with: ${libs}" PARENT_SCOPE)
    return()
  endif()
  set(${libs_var} ${libs} PARENT_SCOPE)
  set(${dirs_var} ${dirs} PARENT_SCOPE)
endfunction()

# Searched whatever the option says: the benchmark's static floor is built from it even when
# fy-calattr links the shared library.
calattr_find_static_hdf5(static_hdf5_libs static_hdf5_dirs static_hdf5_missing)
if(static_hdf5_libs)
  add_library(calattr_static_hdf5 INTERFACE)
  target_link_libraries(calattr_static_hdf5 INTERFACE ${static_hdf5_libs})
  target_link_directories(calattr_static_hdf5 INTERFACE ${static_hdf5_dirs})
  target_include_directories(calattr_static_hdf5 INTERFACE
    $<TARGET_PROPERTY:HDF5::HDF5,INTERFACE_INCLUDE_DIRECTORIES>)
  # Of the libraries the wrapper lists, keep only those the linked-in code needs: the
  # remote-storage drivers that pull in curl and TLS are never linked in.
  include(CheckLinkerFlag)
  check_linker_flag(C "LINKER:--as-needed" CALATTR_LINKER_AS_NEEDED)
  if(CALATTR_LINKER_AS_NEEDED)
    target_link_options(calattr_static_hdf5 INTERFACE "LINKER:--as-needed")
  endif()
endif()

if(static_hdf5_libs)
  set(static_hdf5_default ON)
else()
  set(static_hdf5_default OFF)
endif()
# Another HDF5 is chosen in a new build directory (HDF5_ROOT), so the default is computed
# there afresh.
option(CALATTR_STATIC_HDF5 "Link the HDF5 library into fy-calattr statically" ${static_hdf5_default})

if(CALATTR_STATIC_HDF5 AND NOT static_hdf5_libs)
  message(FATAL_ERROR "CALATTR_STATIC_HDF5 is ON but no static HDF5 can be linked: "
    "${static_hdf5_missing}. Configure with -DCALATTR_STATIC_HDF5=OFF to use the shared library.")
elseif(CALATTR_STATIC_HDF5)
  message(STATUS "fy-calattr: HDF5 linked statically (${static_hdf5_libs}); "
    "-DCALATTR_STATIC_HDF5=OFF links the shared library")
elseif(static_hdf5_libs)
  message(STATUS "fy-calattr: HDF5 linked as a shared library (CALATTR_STATIC_HDF5 is OFF)")
else()
  message(STATUS "fy-calattr: HDF5 linked as a shared library: no static HDF5 (${static_hdf5_missing})")
endif()

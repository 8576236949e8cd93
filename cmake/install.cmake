# Installing a package of this project: the library, its public headers (one per module, the
# header named after the module; the parts of a module and its private headers stay behind),
# a CMake package (find_package(NAME), target NAME::NAME) and a pkg-config file NAME.pc.
# Both descriptions find the installed tree relative to themselves, so that a tree installed
# with --prefix, or moved, still works.
include(CMakePackageConfigHelpers)

set(MORV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake)
set(MORV_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# morv_install_package(NAME DESCRIPTION text [DEPENDS cmake-packages...]
#                      [PC_REQUIRES pc-packages...] [PC_LIBS flags...])
# DEPENDS are found again for the consumer (the package's target names them); PC_LIBS are the
# system libraries the consumer must link beside a static library.
function(morv_install_package name)
  cmake_parse_arguments(arg "" "DESCRIPTION" "DEPENDS;PC_REQUIRES;PC_LIBS" ${ARGN})
  get_target_property(dirs ${name} MORV_HEADER_DIRS)
  set(headers)
  foreach(dir ${dirs})
    file(GLOB found ${dir}/*.h)
    foreach(header ${found})
      get_filename_component(base ${header} NAME)
      if(NOT base MATCHES "_")
        list(APPEND headers ${header})
      endif()
    endforeach()
  endforeach()
  install(FILES ${headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${name})
  install(TARGETS ${name} EXPORT ${name}Targets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(EXPORT ${name}Targets NAMESPACE ${name}:: DESTINATION ${MORV_CMAKE_DIR}/${name})

  set(dependencies "")
  foreach(dep ${arg_DEPENDS})
    if(TARGET ${dep})
      # A package of this project: the same version, looked for beside this one first.
      string(APPEND dependencies "find_dependency(${dep} ${PROJECT_VERSION} HINTS "
             "\"\${CMAKE_CURRENT_LIST_DIR}/../${dep}\")\n")
    else()
      string(APPEND dependencies "find_dependency(${dep})\n")
    endif()
  endforeach()
  set(MORV_PACKAGE_NAME ${name})
  set(MORV_PACKAGE_DEPENDENCIES "${dependencies}")
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/packageConfig.cmake.in
                                ${CMAKE_CURRENT_BINARY_DIR}/${name}Config.cmake
                                INSTALL_DESTINATION ${MORV_CMAKE_DIR}/${name})
  write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/${name}ConfigVersion.cmake
                                   COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}Config.cmake
                ${CMAKE_CURRENT_BINARY_DIR}/${name}ConfigVersion.cmake
          DESTINATION ${MORV_CMAKE_DIR}/${name})

  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  else()
    file(RELATIVE_PATH up /root/${MORV_PKGCONFIG_DIR} /root)
    string(REGEX REPLACE "/$" "" up "${up}")
    set(PC_PREFIX "\${pcfiledir}/${up}")
  endif()
  set(PC_LIBDIR ${CMAKE_INSTALL_LIBDIR})
  set(PC_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
  foreach(var PC_LIBDIR PC_INCLUDEDIR)
    if(NOT IS_ABSOLUTE "${${var}}")
      set(${var} "\${prefix}/${${var}}")
    endif()
  endforeach()
  set(PC_NAME ${name})
  set(PC_DESCRIPTION "${arg_DESCRIPTION}")
  list(JOIN arg_PC_REQUIRES ", " PC_REQUIRES)
  list(JOIN arg_PC_LIBS " " PC_LIBS)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/package.pc.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc DESTINATION ${MORV_PKGCONFIG_DIR})
endfunction()

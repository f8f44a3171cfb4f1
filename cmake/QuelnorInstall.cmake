include(CMakePackageConfigHelpers)

install(TARGETS QuelnorBase QuelnorHal QuelnorDriver
  EXPORT QuelnorTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(_lib QuelnorBase QuelnorHal QuelnorDriver)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${_lib}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endforeach()

install(EXPORT QuelnorTargets
  NAMESPACE Quelnor::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Quelnor)
# The build tree is a package too: find_package(Quelnor) with Quelnor_DIR set to it.
export(EXPORT QuelnorTargets
  NAMESPACE Quelnor::
  FILE ${PROJECT_BINARY_DIR}/QuelnorTargets.cmake)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuelnorConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QuelnorConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Quelnor)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuelnorConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuelnorConfig.cmake ${PROJECT_BINARY_DIR}/QuelnorConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Quelnor)

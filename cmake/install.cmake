# What `cmake --install` puts where: the command and its manual page (component "tool"),
# and the writer library as a package other projects can find with find_package(zipwriter)
# or pkg-config (component "dev"). Included by the top CMakeLists.txt once the targets exist.
#
# A static build (the default) installs libzipwriter.a, the compressor it needs,
# libzipwriter_deflate.a, and the job pool both need, libzipwriter_jobs.a;
# zipwriter::zipwriter carries zipwriter::deflate and zipwriter::jobs as link dependencies. A
# shared build (-DBUILD_SHARED_LIBS=ON) installs libzipwriter.so.N with the compressor and
# the pool linked inside it (see zipwriter_shared.cmake). The command and the tests always
# link the static libraries of the build tree.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Folder of the package files inside the install prefix.
set(ZIPWRITER_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zipwriter)

install(TARGETS bundlezip RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
install(FILES ${PROJECT_SOURCE_DIR}/docs/bundlezip.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)

# The public header needs only <cstdint> and <cstdio>: it is the one header installed.
install(FILES ${PROJECT_SOURCE_DIR}/zipwriter/zip_writer.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zipwriter COMPONENT dev)

# The compressor and the pool are installed under names of their own: a plain libdeflate.a
# would clash with the system's libdeflate package, and -ldeflate would find that one.
set_target_properties(deflate PROPERTIES OUTPUT_NAME zipwriter_deflate)
set_target_properties(jobs PROPERTIES OUTPUT_NAME zipwriter_jobs)

# With AES (ZIPWRITER_AES) the library needs OpenSSL's libcrypto. A consumer of the static
# library links it too: the CMake package finds it, and zipwriter.pc requires it. The shared
# library carries it as its own dependency, and declares it only for a static link.
set(ZIPWRITER_CONFIG_OPENSSL "")
set(ZIPWRITER_PC_REQUIRES "")
if(BUILD_SHARED_LIBS)
  include(${CMAKE_CURRENT_LIST_DIR}/zipwriter_shared.cmake)
  set(zipwriter_installed_targets zipwriter_shared)
  set(ZIPWRITER_PC_LIBS "-lzipwriter")
  if(ZIPWRITER_AES)
    set(ZIPWRITER_PC_REQUIRES "Requires.private: libcrypto\n")
  endif()
else()
  set(zipwriter_installed_targets zipwriter deflate jobs)
  set(ZIPWRITER_PC_LIBS "-lzipwriter -lzipwriter_deflate -lzipwriter_jobs")
  if(ZIPWRITER_AES)
    set(ZIPWRITER_CONFIG_OPENSSL "find_dependency(OpenSSL 3.0 COMPONENTS Crypto)")
    set(ZIPWRITER_PC_REQUIRES "Requires: libcrypto\n")
  endif()
endif()

install(TARGETS ${zipwriter_installed_targets} EXPORT zipwriterTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT zipwriterTargets NAMESPACE zipwriter::
        DESTINATION ${ZIPWRITER_CMAKE_DIR} COMPONENT dev)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zipwriterConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/package/zipwriterConfig.cmake
                              INSTALL_DESTINATION ${ZIPWRITER_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/zipwriterConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/zipwriterConfig.cmake
              ${PROJECT_BINARY_DIR}/package/zipwriterConfigVersion.cmake
        DESTINATION ${ZIPWRITER_CMAKE_DIR} COMPONENT dev)

# The .pc file finds its prefix from its own folder, so the same file serves any prefix the
# tree is installed or packaged under: climb from <prefix>/<libdir>/pkgconfig to <prefix>.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(ZIPWRITER_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH climb "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" climb "${climb}")
  set(ZIPWRITER_PC_PREFIX "\${pcfiledir}/${climb}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/zipwriter.pc.in ${PROJECT_BINARY_DIR}/package/zipwriter.pc
               @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/zipwriter.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

include(${CMAKE_CURRENT_LIST_DIR}/packaging.cmake)

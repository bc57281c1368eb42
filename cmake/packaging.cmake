# Debian packages, made by `cpack -G DEB` in the build folder: one per install component.
#   bundlezip         the command and its manual page
#   libzipwriter-dev  the writer's header, libraries, CMake package files and zipwriter.pc
# The packages install under /usr. The command's dependencies come from dpkg-shlibdeps; the
# development package has no binaries to run, and depends only on what a program linking its
# static library needs besides: OpenSSL's libcrypto when the library has AES.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME bundlezip)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "bundlezip developers <bundlezip@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL tool dev)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME bundlezip)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOL_DESCRIPTION
    "packs application bundles into zip archives\n\
Started in a folder, bundlezip writes Foo.zip beside every bundle folder Foo.app with the\n\
bundle's top-level files, and marks every entry as an executable regular file.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libzipwriter-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
if(ZIPWRITER_AES)
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS libssl-dev)
endif()
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "zip archive writer library with its own deflate compressor (development files)\n\
A handle-based C++ zip writer: targets are a file name, an open stream or a memory\n\
block; entries come from files, streams, memory blocks or as empty folders, stored or\n\
deflated, optionally encrypted with AES or the traditional zip cipher. Found by\n\
find_package(zipwriter) as zipwriter::zipwriter, or by pkg-config as zipwriter.")

include(CPack)

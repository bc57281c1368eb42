# The shared writer library of a -DBUILD_SHARED_LIBS=ON build: libzipwriter.so.<major>,
# exporting the operations and the result variable declared in zipwriter/zip_writer.h and
# nothing else.
#
# It is linked from the objects of the static zipwriter library (those of zipwriter_objects
# and its AES entry cipher), of deflate and of jobs, so they can never disagree and its rules
# do not depend on their source lists. The compressor and the pool go inside it rather than
# beside it as more shared libraries: they have no public header or stable interface of their
# own, every call to them comes from the writer, and hidden inside one object their calls stay
# direct. The tool and the tests keep linking the static libraries,
# which still reach the internals the tests exercise.
#
# Two layers keep the export list to the declared API:
#   - everything is compiled with hidden visibility, except the public header's
#     declarations, which zip_writer_visible.h (force-included into the writer's sources)
#     marks default;
#   - the version script zipwriter.map names exactly those symbols, makes all else local and
#     tags them with the version node ZIPWRITER_1. It is needed as well: instantiations of
#     standard library templates keep the default visibility their headers give them.
set_target_properties(zipwriter_objects zipwriter deflate jobs PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
target_compile_options(zipwriter_objects PRIVATE
  -include ${CMAKE_CURRENT_LIST_DIR}/zip_writer_visible.h)

add_library(zipwriter_shared SHARED $<TARGET_OBJECTS:zipwriter_objects>
  $<TARGET_OBJECTS:zipwriter> $<TARGET_OBJECTS:deflate> $<TARGET_OBJECTS:jobs>)
set_target_properties(zipwriter_shared PROPERTIES
  OUTPUT_NAME zipwriter
  EXPORT_NAME zipwriter
  LINKER_LANGUAGE CXX
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  LINK_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/zipwriter.map)
if(ZIPWRITER_AES)
  # Imported targets are seen only in the folder that found them.
  find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto)
  target_link_libraries(zipwriter_shared PRIVATE OpenSSL::Crypto)
endif()
target_link_options(zipwriter_shared PRIVATE
  -Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/zipwriter.map
  -Wl,--no-undefined)
target_include_directories(zipwriter_shared INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
# The public header uses inline variables.
target_compile_features(zipwriter_shared INTERFACE cxx_std_17)

# The layers the build enforces. A library target of the product compiles with two include
# folders made in the build tree in place of the project root: its own, which links to its
# own source folder, and the ones its dependencies offer, which link to the few headers each
# offers to the targets above it. A file that includes any other header of another folder
# does not compile. The tests, benchmarks, fuzz targets and testsupport see the whole tree
# (testsupport's include folder is the root): they sit beside the layers, not above them.
# scripts/check-includes.sh states the same rules for every tracked file, those beside the
# layers included.
#
#   zipformat  the record layout                        offers all of zipformat/
#   jobs       the pool                                 offers its interface
#   deflate    the compressor, on jobs                  offers its seam header for the writer
#   zipwriter  the writer, on deflate, jobs, zipformat  offers its public header
#   app        the command, on zipwriter, jobs, zipformat

set(BUNDLEZIP_LAYERS_DIR ${PROJECT_BINARY_DIR}/layers)

# bundlezip_layer_offer(<target> <header>...): the headers (paths from the project root)
# that <target> offers to the targets that link it.
function(bundlezip_layer_offer target)
  set(folder ${BUNDLEZIP_LAYERS_DIR}/offered/${target})
  file(REMOVE_RECURSE ${folder})
  foreach(header IN LISTS ARGN)
    get_filename_component(parent ${folder}/${header} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${header} ${folder}/${header} SYMBOLIC)
  endforeach()
  target_include_directories(${target} INTERFACE $<BUILD_INTERFACE:${folder}>)
endfunction()

# bundlezip_layer_own(<target> <folder>): <target>'s sources see their own source folder
# <folder> (from the project root) as "<folder>/...".
function(bundlezip_layer_own target folder)
  set(own ${BUNDLEZIP_LAYERS_DIR}/own/${folder})
  file(MAKE_DIRECTORY ${own})
  if(NOT EXISTS ${own}/${folder})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${own}/${folder} SYMBOLIC)
  endif()
  target_include_directories(${target} PRIVATE ${own})
endfunction()

// The command's scan of the working folder and its per-bundle flow.
//
// Every folder whose name contains ".app" is a bundle. Its archive name is the bundle name
// with the first ".app" overwritten by ".zip" (Foo.app -> Foo.zip, Notes.apple ->
// Notes.ziple); the temp name is the archive name plus ".tmp". The archive gets one entry
// per top-level file of the bundle, named and read as "bundle/file"; sub-folders are
// reported and left out. The writer writes the archive under the temp name, and the fix-up
// pass writes the final archive under the archive name, which holds nothing before that.
#pragma once

#include "zipwriter/zip_writer.h"

namespace bundlezip {

// The archive being written; set by OpenBundleArchive, used until CloseBundleArchive.
extern ZipHandle* CurrentArchive;

// Enumerates the working folder and zips every bundle in name order. Returns the number of
// bundle folders met.
int ScanForBundles();

// Builds, finishes and fixes up the archive of one bundle. Returns the number of
// files handed to the writer.
int ZipBundle(const char* bundle_name);

// Thin wrappers over the writer, always on CurrentArchive, without a password.
// OpenBundleArchive creates `archive_name`, which its caller has just deleted, as a new file
// (CreateAgainAfterDelete): never through a link or into a file that another process put
// under the name; CurrentArchive is null when it could not.
void OpenBundleArchive(const char* archive_name);
int AddBundleFile(const char* entry_path);
int CloseBundleArchive();

}  // namespace bundlezip

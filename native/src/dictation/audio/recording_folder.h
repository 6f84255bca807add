// Recordings and preview snapshots hold the user's speech, so they never go to the shared
// temporary folder (where another user could read them or plant a link at a predictable name).
// They live in a per-user folder: "com.kelo.app/recordings" under $XDG_RUNTIME_DIR, else under
// the user's cache folder, created with mode 0700. The session start and the live preview build
// their file names inside it.
#pragma once

#include <filesystem>

#include "util/result.h"

namespace kelo::dictation {

// Created when missing and checked every time: the folder and its parent must be real folders
// (not links) of the current user that nobody else can write; the folder itself is made 0700 when
// it is not. Errors: "Could not find a private folder for recordings" (neither $XDG_RUNTIME_DIR
// nor a home folder), "Failed to create the recordings folder: {e}", "The recordings folder
// {path} is not private: {why}".
util::Result<std::filesystem::path> private_recording_dir();

// The same creation and checks for a given folder.
util::Result<std::filesystem::path> ensure_private_folder(const std::filesystem::path& folder);

}  // namespace kelo::dictation

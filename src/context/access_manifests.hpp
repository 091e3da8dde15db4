#pragma once

#include "context/access_records.hpp"

namespace merrowtalk::context {

// Adds the permission manifests of the shell's built-in command groups ("core", "core:<group>")
// and of the plug-ins, one after another in ascending key order. Nothing reads them to decide a
// call (the grants are stored resolved); they are kept so that the access data is complete.
void add_group_manifests(ManifestMap& manifests);

} // namespace merrowtalk::context

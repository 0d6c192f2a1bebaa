#pragma once
// Whether a plugin reference can name a plugin a child could load on this
// machine, judged without loading it or starting anything: a child started
// for a reference that fails it loads nothing, or hangs opening something
// that is not a file, while the set that started it waits for it.
#include <string>

// The file of a "file|uniqueid|deprecatedid|name" reference, or else the whole
// text, is a folder named ".vst3" whose module (vst3_bundle.h) is an ordinary
// file holding a shared object built for this machine. A child looks for the
// module inside the folder whatever the reference names, so a single file
// named ".vst3" never loads here, nor does an empty module, one that is not a
// shared object, or one built for another machine.
bool namesLoadablePlugin(const std::string& pluginRef);

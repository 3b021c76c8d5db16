// Test support for the HTTPS client.
#pragma once

#include <string>

namespace quillora::sys::testing {

// Linux: from now on the client trusts the certificate authorities in the
// PEM file `path` instead of the system's bundle (verification stays on).
// Only tests call this; the program never does. Windows: does nothing;
// tests there add their authority to the user's certificate store.
void UseTestCAFile(const std::string& path);

}  // namespace quillora::sys::testing

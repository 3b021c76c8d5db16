// Addresses as the HTTPS client reads, writes and resolves them.
#include <gtest/gtest.h>

#include "sys/https.h"

namespace quillora::sys {
namespace {

// Tables of addresses drive ParseURL, FormatURL and ResolveURL, with SCOPED_TRACE naming the row
// that failed. Parsing is pinned down first, because the later tests dereference its result
// unchecked to build their inputs and use FormatURL to compare what was resolved.
TEST(ParseURLTest, SplitsAddresses) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    int port;
    bool explicit_port;
    const char* target;
  };
  // A query straight after the host gets the missing "/" in front, so "?x=1#frag" becomes "/?x=1".
  // Port 80 counts as explicit for http even though it is the default.
  const Case cases[] = {
      {"https://quillora.example/pc/latest.json", "https", "quillora.example", 443, false, "/pc/latest.json"},
      {"HTTPS://Quillora.Example:8443", "https", "quillora.example", 8443, true, "/"},
      {"https://h?x=1#frag", "https", "h", 443, false, "/?x=1"},
      {"http://127.0.0.1:80/a/b?c#d", "http", "127.0.0.1", 80, true, "/a/b?c"},
      {"https://[::1]:9/x", "https", "::1", 9, true, "/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<URL> u = ParseURL(c.text);
    ASSERT_TRUE(u.ok()) << u.status().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->explicit_port, c.explicit_port);
    EXPECT_EQ(u->target, c.target);
  }
}

TEST(ParseURLTest, RefusesWhatIsNotAnAbsoluteWebAddress) {
  // 65536 is one past the largest port. "//h/x" is refused here, though ResolveURL takes it, since
  // only a base can supply the scheme.
  for (const char* text : {"", "quillora.example/x", "ftp://h/x", "https://", "https:///x", "https://u@h/x",
                           "https://h:0/", "https://h:65536/", "https://h:/", "https://h:8a/", "https://h x/",
                           "https://h/a b", "https://h/\n", "https://[::1/", "https://h%41/", "//h/x"}) {
    SCOPED_TRACE(text);
    Result<URL> u = ParseURL(text);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.status().message(), std::string("bad address: ") + text);
  }
}

TEST(ParseURLTest, FormatsBackWhatItRead) {
  for (const char* text : {"https://quillora.example/pc/latest.json", "https://h:8443/", "https://[::1]:9/x?y"}) {
    EXPECT_EQ(FormatURL(*ParseURL(text)), text);
  }
}

TEST(ResolveURLTest, ResolvesLocationsAgainstTheAddressAsked) {
  const URL base = *ParseURL("https://quillora.example:8443/a/b/c?q=1");
  // Relative paths replace what follows the last "/" of the base path: "../d/./e" becomes
  // /a/b/../d/./e, then /a/d/e. Surplus ".." stops at the root.
  const std::pair<const char*, const char*> cases[] = {
      {"https://github.com/x/y", "https://github.com/x/y"},
      {"//objects.githubusercontent.com/z", "https://objects.githubusercontent.com/z"},
      {"/root?k=v", "https://quillora.example:8443/root?k=v"},
      {"d", "https://quillora.example:8443/a/b/d"},
      {"../d/./e", "https://quillora.example:8443/a/d/e"},
      {"../../../../x", "https://quillora.example:8443/x"},
      {"?z", "https://quillora.example:8443/a/b/c?z"},
      {"", "https://quillora.example:8443/a/b/c?q=1"},
      {"e#frag", "https://quillora.example:8443/a/b/e"},
      {"http://other/", "http://other/"},
  };
  for (const auto& [ref, want] : cases) {
    SCOPED_TRACE(ref);
    Result<URL> u = ResolveURL(base, ref);
    ASSERT_TRUE(u.ok()) << u.status().message();
    EXPECT_EQ(FormatURL(*u), want);
  }
  EXPECT_FALSE(ResolveURL(base, "/a b").ok());
  EXPECT_FALSE(ResolveURL(base, "ftp://x/").ok());
}

}  // namespace
}  // namespace quillora::sys

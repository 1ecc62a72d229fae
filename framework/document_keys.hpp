#pragma once
// Invocation keys per document. Each navigation of a view draws a fresh key
// for the document it will load; when the load commits, only keys drawn since
// the previous commit are accepted. A page the view showed earlier, or a frame
// of it embedded later, cannot call with the key it once saw, and a message a
// page sent just before a navigation is never judged by the next page's
// address.
#include <string>
#include <string_view>
#include <vector>

namespace fw {

// A random invocation key: 32 lower-case hex digits.
std::string random_key();
// Constant-time comparison, so a key cannot be guessed byte by byte.
bool same_key(std::string_view a, std::string_view b);

class DocumentKeys {
 public:
  // A new key for the next document (random, 32 hex digits).
  std::string draw();
  // The view committed a new document.
  void committed();
  // Whether a message carrying `key` comes from the current document.
  bool accepts(std::string_view key) const;

 private:
  std::vector<std::string> drawn_;  // since the last commit
  std::vector<std::string> live_;   // of the current document
};

}  // namespace fw

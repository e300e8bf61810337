// Pass phrase handling shared by the two container tools.
#pragma once

#include <openssl/crypto.h>

#include <string>

// Holds a pass phrase and wipes it when done.
class Phrase {
 public:
  Phrase() = default;
  Phrase(const Phrase &) = delete;
  Phrase &operator=(const Phrase &) = delete;
  ~Phrase() { OPENSSL_cleanse(text_.data(), text_.size()); }
  std::string &text() { return text_; }
  const std::string &text() const { return text_; }

 private:
  std::string text_;
};

// Reads the phrase from path: the file's content without one trailing line
// feed.  On failure returns false with a message in error.  The phrase is
// read from a file, never from the command line, so it does not show up in
// process listings.
bool read_pass_file(const char *path, Phrase &phrase, std::string &error);

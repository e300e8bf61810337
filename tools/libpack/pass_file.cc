/*
 * Reads a pass phrase file byte by byte into the Phrase. A file of 4096 bytes or more is refused
 * as a failed read, and only one final line feed is dropped, so a carriage return stays in the
 * phrase.
 */
#include "pass_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

bool read_pass_file(const char *path, Phrase &phrase, std::string &error) {
  FILE *fp = std::fopen(path, "rb");
  if (fp == nullptr) {
    error = std::string("cannot open pass phrase file ") + path + ": " + std::strerror(errno);
    return false;
  }
  std::string &text = phrase.text();
  text.reserve(256);
  for (int c; (c = std::fgetc(fp)) != EOF;) {
    if (text.size() == 4096) break;
    text.push_back(static_cast<char>(c));
  }
  const bool failed = std::ferror(fp) != 0 || text.size() == 4096;
  std::fclose(fp);
  if (failed) {
    error = std::string("cannot read pass phrase file ") + path;
    return false;
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return true;
}

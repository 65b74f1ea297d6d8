// A plain JSON grammar check (RFC 8259), independent of core/json, for the
// targets to judge the strict reader's verdicts against: the reader must
// accept nothing malformed, and must not call malformed what is well-formed.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.h"

namespace olvek::fuzz {

struct JsonSyntax {
  bool well_formed = false;
  // Well-formed, but where the reader may refuse with a syntax error by its
  // own rules: deep nesting, a number beyond a double's range, a
  // lone surrogate escape, bytes that are not UTF-8 inside a string.
  bool beyond_reader = false;
};

class JsonGrammar {
 public:
  // Below the reader's own bound of 127, which counts a tagged union's kind
  // as a level too.
  static constexpr size_t kReaderDepth = 100;

  explicit JsonGrammar(std::string_view text) : s_(text) {}

  JsonSyntax check() {
    JsonSyntax out;
    out.well_formed = document();
    out.beyond_reader = beyond_;
    return out;
  }

 private:
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  void blanks() {
    while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') ++i_;
  }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }

  // Iterative, so that any depth is checked: `open` holds the containers
  // around the value being read, '[' or '{'.
  bool document() {
    std::vector<char> open;
    blanks();
    for (;;) {
      int c = peek();
      if (c == '[' || c == '{') {
        ++i_;
        blanks();
        if (!eat(c == '[' ? ']' : '}')) {
          open.push_back(static_cast<char>(c));
          if (open.size() > kReaderDepth) beyond_ = true;
          if (c == '{' && !member_key_after_blanks()) return false;
          blanks();
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      for (;;) {  // after a whole value
        blanks();
        if (open.empty()) return i_ == s_.size();
        if (eat(',')) {
          if (open.back() == '{' && !member_key()) return false;
          blanks();
          break;
        }
        if (!eat(open.back() == '[' ? ']' : '}')) return false;
        open.pop_back();
      }
    }
  }

  bool scalar() {
    int c = peek();
    if (c == '"') return string();
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    for (std::string_view word : {"true", "false", "null"}) {
      if (s_.substr(i_).starts_with(word)) {
        i_ += word.size();
        return true;
      }
    }
    return false;
  }

  bool member_key() {
    blanks();
    return member_key_after_blanks();
  }
  bool member_key_after_blanks() {
    if (!string()) return false;
    blanks();
    return eat(':');
  }

  bool string() {
    if (!eat('"')) return false;
    size_t start = i_;
    for (;;) {
      int c = peek();
      if (c < 0 || c < 0x20) return false;
      ++i_;
      if (c == '"') break;
      if (c != '\\') continue;
      int e = peek();
      ++i_;
      if (e == 'u') {
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
          int h = peek();
          int d = h >= '0' && h <= '9'   ? h - '0'
                  : h >= 'a' && h <= 'f' ? h - 'a' + 10
                  : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                         : -1;
          if (d < 0) return false;
          v = v * 16 + static_cast<unsigned>(d);
          ++i_;
        }
        if (v >= 0xd800 && v <= 0xdfff) beyond_ = true;  // pairs included: judged by the reader alone
      } else if (std::string_view("\"\\/bfnrt").find(static_cast<char>(e)) == std::string_view::npos || e < 0) {
        return false;
      }
    }
    if (!core::is_utf8(s_.substr(start, i_ - 1 - start))) beyond_ = true;
    return true;
  }

  bool number() {
    size_t start = i_;
    eat('-');
    if (eat('0')) {
    } else if (peek() >= '1' && peek() <= '9') {
      while (peek() >= '0' && peek() <= '9') ++i_;
    } else {
      return false;
    }
    if (eat('.')) {
      if (!(peek() >= '0' && peek() <= '9')) return false;
      while (peek() >= '0' && peek() <= '9') ++i_;
    }
    if (eat('e') || eat('E')) {
      if (!eat('+')) eat('-');
      if (!(peek() >= '0' && peek() <= '9')) return false;
      while (peek() >= '0' && peek() <= '9') ++i_;
    }
    std::string text(s_.substr(start, i_ - start));
    double v = std::strtod(text.c_str(), nullptr);
    if (v == HUGE_VAL || v == -HUGE_VAL) beyond_ = true;
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
  bool beyond_ = false;
};

}  // namespace olvek::fuzz

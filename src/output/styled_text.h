#pragma once

// Text for a person made of two kinds of bytes: styling that the program
// applies itself (the SGR colour sequences it wrote) and shown text, which
// may come from outside (package names, paths, messages of a server). The
// progress display passes the first to the terminal as styling that takes
// no columns and replaces the control characters of the second, so a byte
// from outside can never move the cursor or restyle the screen, while the
// program's own colours still reach it.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::output {

// The foreground colours the program styles shown text with (SGR codes).
enum class Colour : int { Green = 32, Yellow = 33 };

class StyledText {
 public:
  // One run of bytes of one kind, in order.
  struct Piece {
    std::string_view bytes;
    bool styling;
  };

  StyledText() = default;
  // Shown text only: what every plain text passed for display is.
  StyledText(std::string shown) : bytes_(std::move(shown)) {}
  StyledText(std::string_view shown) : bytes_(shown) {}
  StyledText(const char* shown) : bytes_(shown) {}

  StyledText& append(std::string_view shown) {
    bytes_ += shown;
    return *this;
  }

  // The shown text in the colour, the colour reset right after it.
  StyledText& append_coloured(std::string_view shown, Colour colour) {
    add_styling("\x1b[" + std::to_string(static_cast<int>(colour)) + "m");
    bytes_ += shown;
    add_styling(RESET);
    return *this;
  }

  // Every byte in order, the colour codes included: the text where bytes go
  // out as they are (the descriptions of JSON task progress).
  const std::string& bytes() const { return bytes_; }

  std::vector<Piece> pieces() const {
    std::vector<Piece> out;
    const std::string_view all = bytes_;
    std::size_t at = 0;
    for (const auto& [start, size] : styling_) {
      if (start > at) out.push_back({all.substr(at, start - at), false});
      out.push_back({all.substr(start, size), true});
      at = start + size;
    }
    if (at < all.size()) out.push_back({all.substr(at), false});
    return out;
  }

  // The sequence that ends all styling.
  static constexpr std::string_view RESET = "\x1b[0m";

 private:
  void add_styling(std::string_view sgr) {
    styling_.emplace_back(bytes_.size(), sgr.size());
    bytes_ += sgr;
  }

  std::string bytes_;
  // Byte ranges (start, size) of `bytes_` that are the program's own styling.
  std::vector<std::pair<std::size_t, std::size_t>> styling_;
};

}  // namespace tolvane::output

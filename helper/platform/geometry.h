#pragma once
// Positions and frames in the global display space, in points: origin at the top-left corner of
// the main display, y growing downwards.
namespace helper::platform {

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  double width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
  bool intersects(const Rect& other) const {
    return x < other.x + other.width && other.x < x + width && y < other.y + other.height && other.y < y + height &&
           width > 0 && height > 0 && other.width > 0 && other.height > 0;
  }
};

}  // namespace helper::platform

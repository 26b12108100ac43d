// The drawing operations the window's layout records for the picture and its
// overlays, and their flattening into the draws the renderer carries out.
//
// The list works like a retained operation list: clips and transforms are
// pushed and popped in stack order, an image becomes the current material,
// and a paint fills the current clip with it under the current transform.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "client/internal/picture/rect.h"

namespace quarn::picture {

// Sampling of a scaled image. Linear is the toolkit's default.
enum class Filter : std::uint8_t {
  kLinear = 0,
  kNearest = 1,
};

// An image to paint: pixels in memory (overlays, the software picture) or a
// texture the renderer knows by its id (the decoded picture). Width and
// Height are its size in image pixels.
struct ImageOp {
  std::shared_ptr<const RGBA> Pixels;
  std::uint64_t Texture = 0;
  int Width = 0;
  int Height = 0;
  picture::Filter Filter = Filter::kLinear;

  // The op of a picture in memory, sized after it; a null picture gives an
  // empty op.
  static ImageOp Of(std::shared_ptr<const RGBA> pixels, picture::Filter filter = Filter::kLinear);
};

// Maps p to (p.X x ScaleX + OffsetX, p.Y x ScaleY + OffsetY).
struct Affine {
  float ScaleX = 1;
  float ScaleY = 1;
  float OffsetX = 0;
  float OffsetY = 0;

  static Affine Translate(float x, float y) { return Affine{1, 1, x, y}; }
  static Affine Scale(float sx, float sy) { return Affine{sx, sy, 0, 0}; }
  // The transform that applies `inner` first, then this one.
  Affine Then(const Affine& inner) const;
  friend bool operator==(const Affine&, const Affine&) = default;
};

// A rectangle in window coordinates after transforms.
struct RectF {
  float MinX = 0;
  float MinY = 0;
  float MaxX = 0;
  float MaxY = 0;
  bool Empty() const { return MinX >= MaxX || MinY >= MaxY; }
  friend bool operator==(const RectF&, const RectF&) = default;
};

struct ClipOp {
  Rect Clip;  // in the coordinates of the current transform
};
struct TransformOp {
  Affine Transform;  // applied inside the current transform
};
struct PaintOp {};
// Ends the innermost clip or transform still pushed.
struct PopOp {};

using Op = std::variant<ClipOp, TransformOp, ImageOp, PaintOp, PopOp>;

class Ops {
 public:
  void PushClip(const Rect& r) { list_.emplace_back(ClipOp{r}); }
  void PushTransform(const Affine& a) { list_.emplace_back(TransformOp{a}); }
  void SetImage(ImageOp image) { list_.emplace_back(std::move(image)); }
  void Paint() { list_.emplace_back(PaintOp{}); }
  void Pop() { list_.emplace_back(PopOp{}); }

  const std::vector<Op>& List() const { return list_; }
  void Reset() { list_.clear(); }

 private:
  std::vector<Op> list_;
};

// One paint: the image, placed at (0, 0)-(Width, Height) in its own pixels
// and moved by Transform into the window, shows only inside Clip.
struct Draw {
  ImageOp Image;
  Affine Transform;
  RectF Clip;
};

// The paints of the list with the clips and transforms in effect for each.
// A paint without an image, with an empty clip or with an image of no size
// draws nothing and is left out; pops beyond what was pushed are ignored.
std::vector<Draw> Flatten(const Ops& ops);

// What the layout is given: the room it may fill and the list to record into.
struct Constraints {
  Point Min;
  Point Max;
};
struct LayoutContext {
  picture::Constraints Constraints;
  picture::Ops* Ops = nullptr;
};

}  // namespace quarn::picture

// Draws ImGui's draw data with OpenGL ES 3 in the window's own GL context,
// beside the picture renderer. The packaged OpenGL3 backend is a desktop-GL
// build, so this small one stands in for it.
#pragma once

#include <cstdint>
#include <memory>

#include <imgui.h>

#include "internal/base/error.h"

namespace quarn::toolkit {

class GlesRenderer {
 public:
  // Compiles the shaders and uploads the atlas's texture, in the GL context
  // that is current. The atlas's texture ID is set to the uploaded texture.
  static base::Result<std::unique_ptr<GlesRenderer>> Create(ImFontAtlas* atlas);
  // Frees the GL objects; its GL context must be current.
  ~GlesRenderer();
  GlesRenderer(const GlesRenderer&) = delete;
  GlesRenderer& operator=(const GlesRenderer&) = delete;

  // Draws `data` into the current framebuffer of `width` x `height` pixels,
  // ImGui's coordinates being device pixels.
  void Render(const ImDrawData* data, int width, int height);
  // The atlas's texture in this renderer's GL context.
  ImTextureID FontTexture() const {
    return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(font_texture_));
  }

 private:
  GlesRenderer() = default;

  std::uint32_t program_ = 0;
  std::uint32_t vao_ = 0;
  std::uint32_t vbo_ = 0;
  std::uint32_t ebo_ = 0;
  std::uint32_t font_texture_ = 0;
  int projection_ = -1;
  int texture_ = -1;
};

}  // namespace quarn::toolkit

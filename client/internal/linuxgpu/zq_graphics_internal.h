// Shader sources of the drawing layer; only zq_graphics.cpp uses them.
#pragma once

namespace quarn::linuxgpu::internal {

extern const char* const kVertexShader;
extern const char* const kFragmentShader;

}  // namespace quarn::linuxgpu::internal

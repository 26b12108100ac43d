/*
 * Draws ImGui's output with one shader program, one vertex buffer, one index buffer and the font
 * atlas's texture. Create makes these once and stores the texture's name in the atlas; ImGui
 * passes that ID on in its draw commands, and Render binds whatever ID a command carries. Render
 * uploads the draw lists one after the other and keeps the order of their commands, since later
 * ones cover earlier ones. Create, Render and the destructor all need the same GL context to be
 * current.
 */
#include "client/internal/toolkit/gles_renderer.h"

#include <cstddef>
#include <string>

#include <GLES3/gl3.h>

namespace quarn::toolkit {
namespace {

// Locations 0, 1 and 2 are the attribute numbers that Create sets up. The text starts right after
// the parenthesis because #version has to come first.
constexpr const char* kVertexShader = R"(#version 300 es
uniform mat4 projection;
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 uv;
layout(location = 2) in vec4 color;
out vec2 frag_uv;
out vec4 frag_color;
void main() {
  frag_uv = uv;
  frag_color = color;
  gl_Position = projection * vec4(position, 0.0, 1.0);
}
)";

// Font texels are white with the glyph's coverage in alpha, so the product is the vertex colour
// faded by that coverage.
constexpr const char* kFragmentShader = R"(#version 300 es
precision mediump float;
uniform sampler2D tex;
in vec2 frag_uv;
in vec4 frag_color;
out vec4 out_color;
void main() { out_color = frag_color * texture(tex, frag_uv); }
)";

base::Result<GLuint> compile(GLenum kind, const char* source) {
  GLuint shader = glCreateShader(kind);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok != GL_TRUE) {
    char log[512] = {};
    glGetShaderInfoLog(shader, sizeof log - 1, nullptr, log);
    glDeleteShader(shader);
    return base::Fail(base::Errorf("interface shader: {}", log));
  }
  return shader;
}

}  // namespace

base::Result<std::unique_ptr<GlesRenderer>> GlesRenderer::Create(ImFontAtlas* atlas) {
  // The object owns each GL name once it is stored, so an early return frees what exists through
  // the destructor. The shaders are not members and are deleted by hand.
  std::unique_ptr<GlesRenderer> r(new GlesRenderer());
  QUARN_ASSIGN_OR_RETURN(GLuint vs, compile(GL_VERTEX_SHADER, kVertexShader));
  auto fs = compile(GL_FRAGMENT_SHADER, kFragmentShader);
  if (!fs) {
    glDeleteShader(vs);
    return base::Fail(fs.error());
  }
  r->program_ = glCreateProgram();
  glAttachShader(r->program_, vs);
  glAttachShader(r->program_, *fs);
  glLinkProgram(r->program_);
  // Attached shaders are only marked for deletion here and go away with the program.
  glDeleteShader(vs);
  glDeleteShader(*fs);
  GLint linked = GL_FALSE;
  glGetProgramiv(r->program_, GL_LINK_STATUS, &linked);
  if (linked != GL_TRUE) return base::Fail("interface shader: the program does not link");
  r->projection_ = glGetUniformLocation(r->program_, "projection");
  r->texture_ = glGetUniformLocation(r->program_, "tex");

  glGenVertexArrays(1, &r->vao_);
  glGenBuffers(1, &r->vbo_);
  glGenBuffers(1, &r->ebo_);
  glBindVertexArray(r->vao_);
  // glVertexAttribPointer records the buffer bound at that moment, so this bind comes before the
  // three calls.
  glBindBuffer(GL_ARRAY_BUFFER, r->vbo_);
  glEnableVertexAttribArray(0);
  glEnableVertexAttribArray(1);
  glEnableVertexAttribArray(2);
  const auto stride = static_cast<GLsizei>(sizeof(ImDrawVert));
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, stride,
                        reinterpret_cast<void*>(offsetof(ImDrawVert, pos)));
  glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, stride,
                        reinterpret_cast<void*>(offsetof(ImDrawVert, uv)));
  glVertexAttribPointer(2, 4, GL_UNSIGNED_BYTE, GL_TRUE, stride,
                        reinterpret_cast<void*>(offsetof(ImDrawVert, col)));
  glBindVertexArray(0);

  unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  atlas->GetTexDataAsRGBA32(&pixels, &width, &height);
  if (pixels == nullptr || width <= 0 || height <= 0) return base::Fail("font atlas: no texture");
  glGenTextures(1, &r->font_texture_);
  glBindTexture(GL_TEXTURE_2D, r->font_texture_);
  // GL's default minifying filter needs mipmaps; with none uploaded, the texture would be
  // incomplete and sample as black.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
  atlas->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(r->font_texture_)));
  if (glGetError() != GL_NO_ERROR) return base::Fail("interface renderer: GL set-up failed");
  return r;
}

GlesRenderer::~GlesRenderer() {
  if (font_texture_ != 0) glDeleteTextures(1, &font_texture_);
  if (ebo_ != 0) glDeleteBuffers(1, &ebo_);
  if (vbo_ != 0) glDeleteBuffers(1, &vbo_);
  if (vao_ != 0) glDeleteVertexArrays(1, &vao_);
  if (program_ != 0) glDeleteProgram(program_);
}

void GlesRenderer::Render(const ImDrawData* data, int width, int height) {
  // The size check also keeps the projection below from dividing by zero.
  if (data == nullptr || width <= 0 || height <= 0) return;
  glViewport(0, 0, width, height);
  glEnable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  // Alpha uses GL_ONE so that an opaque target stays opaque: alpha 0.5 over 1 gives 0.5 + 1 x 0.5
  // = 1, where GL_SRC_ALPHA would give 0.75.
  glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  glDisable(GL_CULL_FACE);
  glDisable(GL_DEPTH_TEST);
  glEnable(GL_SCISSOR_TEST);

  // Pixels from the top-left corner to clip space.
  const float l = data->DisplayPos.x;
  const float r = l + static_cast<float>(width);
  const float t = data->DisplayPos.y;
  const float b = t + static_cast<float>(height);
  // Stored column by column. For 800 x 600 pixels at position 0, x = 0 maps to -1 and x = 800 to 2
  // - 1 = 1, while y = 0 maps to 1 and y = 600 to -1, which puts the origin at the top.
  const float projection[16] = {
      2.0f / (r - l),    0, 0, 0, 0, 2.0f / (t - b), 0, 0, 0, 0, -1, 0, (r + l) / (l - r),
      (t + b) / (b - t), 0, 1,
  };
  glUseProgram(program_);
  glUniform1i(texture_, 0);
  glUniformMatrix4fv(projection_, 1, GL_FALSE, projection);
  glActiveTexture(GL_TEXTURE0);
  glBindVertexArray(vao_);
  glBindBuffer(GL_ARRAY_BUFFER, vbo_);
  // This binding is part of the vertex array's state, so the array is bound first.
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ebo_);

  const GLenum index_type = sizeof(ImDrawIdx) == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT;
  for (int n = 0; n < data->CmdListsCount; ++n) {
    const ImDrawList* list = data->CmdLists[n];
    glBufferData(GL_ARRAY_BUFFER,
                 static_cast<GLsizeiptr>(list->VtxBuffer.Size) * sizeof(ImDrawVert),
                 list->VtxBuffer.Data, GL_STREAM_DRAW);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER,
                 static_cast<GLsizeiptr>(list->IdxBuffer.Size) * sizeof(ImDrawIdx),
                 list->IdxBuffer.Data, GL_STREAM_DRAW);
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      if (cmd.UserCallback != nullptr) {
        // ImDrawCallback_ResetRenderState is a marker value, not a function, and calling it would
        // crash.
        if (cmd.UserCallback != ImDrawCallback_ResetRenderState) cmd.UserCallback(list, &cmd);
        continue;
      }
      const float x0 = cmd.ClipRect.x - l;
      const float y0 = cmd.ClipRect.y - t;
      const float x1 = cmd.ClipRect.z - l;
      const float y1 = cmd.ClipRect.w - t;
      if (x1 <= x0 || y1 <= y0) continue;
      // GL counts scissor rows from the bottom: with height 600, a clip from y 100 to 150 starts
      // at row 450 and is 50 high.
      glScissor(static_cast<GLint>(x0), static_cast<GLint>(static_cast<float>(height) - y1),
                static_cast<GLsizei>(x1 - x0), static_cast<GLsizei>(y1 - y0));
      glBindTexture(GL_TEXTURE_2D,
                    static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(cmd.GetTexID())));
      // Without ImGuiBackendFlags_RendererHasVtxOffset ImGui keeps VtxOffset
      // at 0, so plain GLES 3.0 suffices.
      glDrawElements(
          GL_TRIANGLES, static_cast<GLsizei>(cmd.ElemCount), index_type,
          reinterpret_cast<void*>(static_cast<std::uintptr_t>(cmd.IdxOffset) * sizeof(ImDrawIdx)));
    }
  }
  glBindVertexArray(0);
  // A scissor test left on would also clip a later glClear in this context.
  glDisable(GL_SCISSOR_TEST);
}

}  // namespace quarn::toolkit

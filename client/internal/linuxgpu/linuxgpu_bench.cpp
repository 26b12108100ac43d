// Frames per second on Mesa's software renderer: 1080p NV12 pictures drawn
// 1:1 to a 1080p surface by the renderer, beside a plain textured quad that
// uploads and draws the same frame as RGBA.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "client/internal/linuxgpu/fake_backend.h"
#include "client/internal/linuxgpu/gl_test_util.h"
#include "client/internal/linuxgpu/renderer.h"

namespace quarn::linuxgpu {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// Each byte is 7 more than the one before, plus one more after every 1920 bytes, cut to 8 bits:
// byte 1919 is 121 and byte 1920 is 129, where the plain step would give 128. In NV12 data that is
// one extra step per row.
std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + i / 1920);
  return out;
}

// Call it after the timing loop, when the iteration count is complete; kIsRate then divides that
// count by the measured time.
void reportRate(benchmark::State& state) {
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Every frame a new picture object, so each one is uploaded and drawn; with
// range(0) == 0 the same picture is drawn again without an upload.
void BM_RendererNV12(benchmark::State& state) {
  const bool upload = state.range(0) != 0;
  testing::OffscreenGL gl(kWidth, kHeight);
  if (!gl.Unavailable().empty()) {
    state.SkipWithError(gl.Unavailable().c_str());
    return;
  }
  WindowGL window = gl.Window();
  window.KeepCurrent = true;  // to finish the GPU's work inside the timing
  auto renderer = New(window, kWidth, kHeight);
  if (!renderer) {
    state.SkipWithError(renderer.error().Message().c_str());
    return;
  }
  const auto bytes = pattern(static_cast<std::size_t>(kWidth) * kHeight * 3 / 2);
  RenderFrame frame;
  frame.Display = {0, 0, kWidth, kHeight};
  frame.Source = {0, 0, kWidth, kHeight};
  // Made once before the loop for the run without uploads: the first iteration still uploads and
  // converts it, and later ones find the same pointer and only draw.
  frame.Main = testing::FakeImage::Make(kWidth, kHeight, bytes);
  for (auto _ : state) {
    // The renderer compares picture objects, not their bytes, so equal bytes in a new object are
    // uploaded again. Making the object falls inside the timing.
    if (upload) frame.Main = testing::FakeImage::Make(kWidth, kHeight, bytes);
    if (!(*renderer)->Render(kWidth, kHeight, frame)) {
      state.SkipWithError("render failed");
      break;
    }
    // Waits for the queued GL work, so an iteration is charged for its drawing and not just for
    // submitting it.
    glFinish();
  }
  reportRate(state);
}
BENCHMARK(BM_RendererNV12)
    ->ArgName("upload")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

GLuint compileQuad() {
  // One triangle covers the surface without a vertex buffer: vertex ids 0, 1 and 2 give p = (0,0),
  // (2,0) and (0,2), hence corners (-1,-1), (3,-1) and (-1,3). The parts outside the clip square
  // are cut off, and inside it the texture coordinates run from 0 to 1.
  const char* vs = R"(#version 300 es
out vec2 at;
void main() {
  vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
  at = p;
  gl_Position = vec4(2.0 * p - 1.0, 0.0, 1.0);
})";
  const char* fs = R"(#version 300 es
precision mediump float;
uniform sampler2D image;
in vec2 at;
out vec4 color;
void main() { color = texture(image, at); })";
  GLuint program = glCreateProgram();
  for (auto [kind, text] : {std::pair{GL_VERTEX_SHADER, vs}, std::pair{GL_FRAGMENT_SHADER, fs}}) {
    GLuint shader = glCreateShader(kind);
    glShaderSource(shader, 1, &text, nullptr);
    glCompileShader(shader);
    glAttachShader(program, shader);
    // An attached shader is only marked here; GL frees it once the program is deleted.
    glDeleteShader(shader);
  }
  glLinkProgram(program);
  return program;
}

// The baseline: an RGBA upload and one textured triangle per frame.
void BM_TexturedQuadRGBA(benchmark::State& state) {
  testing::OffscreenGL gl(kWidth, kHeight);
  if (!gl.Unavailable().empty()) {
    state.SkipWithError(gl.Unavailable().c_str());
    return;
  }
  const WindowGL window = gl.Window();
  // No renderer is involved here, so the context is made current by hand and stays so until the
  // cleanup after the loop.
  eglMakeCurrent(window.Display, window.Surface, window.Surface, window.Context);
  const GLuint program = compileQuad();
  GLuint vertex_array = 0;
  GLuint texture = 0;
  glGenVertexArrays(1, &vertex_array);
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  // Storage is allocated once, outside the timing; the loop only replaces its contents.
  glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, kWidth, kHeight);
  const auto bytes = pattern(static_cast<std::size_t>(kWidth) * kHeight * 4);
  glViewport(0, 0, kWidth, kHeight);
  for (auto _ : state) {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE,
                    bytes.data());
    glUseProgram(program);
    glBindVertexArray(vertex_array);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    eglSwapBuffers(window.Display, window.Surface);
    glFinish();
  }
  // The GL objects have to be deleted while the context is still current, so this comes before it
  // is released.
  glDeleteTextures(1, &texture);
  glDeleteVertexArrays(1, &vertex_array);
  glDeleteProgram(program);
  eglMakeCurrent(window.Display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  reportRate(state);
}
BENCHMARK(BM_TexturedQuadRGBA)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quarn::linuxgpu

BENCHMARK_MAIN();

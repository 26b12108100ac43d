/*
 * Draws a decoded NV12 picture with OpenGL ES 3 on an EGL context that the caller made, with exact
 * pixels and a pointer image composited in the shader. All state lives in one ZQGraphics record:
 * the upload, cursor and exact functions fill textures, zq_graphics_convert chooses whether the
 * auxiliary picture takes part, and zq_graphics_draw reads it all. A frame runs as begin, uploads,
 * convert, draw and present, then unlock to let go of the context. Shader variants and the
 * intermediate texture are made when a draw first needs them and kept for later ones. GL objects
 * are named by nonzero integers, so a zero field means "not made" throughout, and cleanup relies
 * on that.
 */
#include "client/internal/linuxgpu/zq_graphics.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>

// gl2ext.h needs gl3.h's types first.
#include <GLES2/gl2ext.h>
#include <wayland-client-core.h>
#include <wayland-client-protocol.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/internal/linuxgpu/zq_graphics_internal.h"

// NOLINTBEGIN(readability-identifier-naming): C records of the zq_ layer keep C names.
struct ZQGraphics {
  // Borrowed from the caller: zq_graphics_free unbinds these three but does not destroy them.
  EGLDisplay display;
  EGLContext context;
  EGLSurface surface;
  // Plane textures: slot 0 luma, slot 0 chroma, slot 1 luma, slot 1 chroma.
  GLuint planes[4];
  // Pointer image. It is also bound in place of absent exact or intermediate textures during a
  // draw, so it must exist from zq_graphics_new on.
  GLuint pointer;
  // The drawing program built per pass and mode (programIndex), each on
  // first use.
  GLuint programs[24];
  // Holds no attributes, since the vertex shader builds its triangle from gl_VertexID. Binding it
  // keeps the draw apart from vertex state set by others in the context.
  GLuint vertex_array;
  // RGBA pixels that replace the decoded picture wherever their cell is switched on.
  GLuint exact_image;
  // One byte per cell of 64 x 64 exact pixels: the shader finds the cell of a pixel with a shift
  // by 6, so pixel (130, 70) belongs to cell (2, 1).
  GLuint exact_cells;
  // Result of the horizontal pass, as wide as the destination and as high as the source. The size
  // fields below tell makeTwoPassTarget whether it can be kept.
  GLuint across;
  GLuint across_framebuffer;
  int32_t exact_width, exact_height, exact_columns, exact_rows;
  int32_t across_width, across_height;
  // 1 when the context can render to 16-bit float textures, which decides the format of the
  // intermediate texture.
  int32_t float_buffers;
  // The EGL image behind each imported plane texture.
  EGLImageKHR images[4];
  // Height is needed to turn top-down window positions into GL's bottom-up ones. Both values are
  // refreshed by zq_graphics_begin.
  int32_t window_width, window_height;
  int32_t video_width, video_height;
  // Set by zq_graphics_convert and kept until its next successful call. It selects the shader
  // variant that takes chroma from slot 1 too.
  int32_t refined;
  // Size and origin of what each slot holds; a size of 0 marks an empty slot and rules out reuse.
  int32_t upload_width[2], upload_height[2], upload_imported[2];
  PFNEGLCREATEIMAGEKHRPROC create_image;
  PFNEGLDESTROYIMAGEKHRPROC destroy_image;
  PFNGLEGLIMAGETARGETTEXTURE2DOESPROC image_target;
  int32_t dma_import, dma_modifiers;
  int32_t last_passes;
  char name[256];
  char device[256];
};
// NOLINTEND(readability-identifier-naming)

namespace {

// DRM fourcc codes of the two plane formats we import.
constexpr EGLint kFourccR8 = 0x20203852;    // 'R', '8', ' ', ' '
// The low byte in memory is R, so the first chroma byte lands in .r and the second in .g, just as
// with the GL_RG upload of NV12 bytes.
constexpr EGLint kFourccGR88 = 0x38385247;  // 'G', 'R', '8', '8'

// The background colour (12, 19, 28).
constexpr GLfloat kBackground[4] = {0.047058824f, 0.07450981f, 0.10980392f, 1.0f};

// Matches whole words in a space-separated list. A bare strstr would not do:
// "EGL_EXT_image_dma_buf_import" is also the start of "EGL_EXT_image_dma_buf_import_modifiers",
// and finding the longer name must not count as having the shorter. A null list contains nothing.
bool hasWord(const char* list, const char* word) {
  if (list == nullptr) return false;
  const size_t n = std::strlen(word);
  for (const char* p = list; (p = std::strstr(p, word)) != nullptr; p += n) {
    if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0')) return true;
  }
  return false;
}

// Acts on the texture bound to the active unit. GL's default minifying filter expects mipmaps, and
// a texture given just level 0 would count as incomplete under it.
void setSampling(GLint filter) {
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

// Clears errors left by earlier calls, so that a later noError reports just the work done in
// between. The cap ends the loop even if glGetError keeps returning errors.
void drainErrors() {
  for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
  }
}

// Reading the errors also clears them, so a second call does not see the same failure again.
bool noError() {
  bool ok = true;
  for (int i = 0; i < 16; ++i) {
    if (glGetError() == GL_NO_ERROR) break;
    ok = false;
  }
  return ok;
}

// The prefix is placed before the text because #version has to come first in a shader. The
// fragment source has no #version of its own and gets it from link; the vertex source has one and
// is compiled with an empty prefix. Returns 0 on failure, after printing the log.
GLuint compile(GLenum kind, const char* prefix, const char* text) {
  GLuint shader = glCreateShader(kind);
  if (shader == 0) return 0;
  const char* parts[2] = {prefix, text};
  glShaderSource(shader, 2, parts, nullptr);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok == 0) {
    char log[2048] = {};
    glGetShaderInfoLog(shader, sizeof log, nullptr, log);
    std::fprintf(stderr, "Quarn Zirare shader: %s\n", log);
    glDeleteShader(shader);
    return 0;
  }
  return shader;
}

// Pass 0 one pass, 1 and 2 the horizontal and vertical passes of the
// two-pass filter; nearest, refined and exact as the draw's uniforms.
int programIndex(int pass, bool nearest, bool refined, bool exact) {
  // Gives 3 x 8 = 24 distinct values, the length of ZQGraphics::programs. Pass 1 with refined and
  // exact is 8 + 2 + 1 = 11, which link takes apart again as 11 / 8 = 1 and the bits 0, 1, 1. The
  // two must change together.
  return pass * 8 + (nearest ? 4 : 0) + (refined ? 2 : 0) + (exact ? 1 : 0);
}

// Builds the variant for a programIndex value by turning the index back into the #defines that the
// fragment source tests. Returns 0 on failure with both shaders and the program released.
GLuint link(int index) {
  char prefix[128];
  std::snprintf(prefix, sizeof prefix,
                "#version 300 es\n#define PASS %d\n#define NEAREST %d\n#define REFINED "
                "%d\n#define EXACT %d\n",
                index / 8, (index >> 2) & 1, (index >> 1) & 1, index & 1);
  GLuint vs = compile(GL_VERTEX_SHADER, "", quarn::linuxgpu::internal::kVertexShader);
  GLuint fs = compile(GL_FRAGMENT_SHADER, prefix, quarn::linuxgpu::internal::kFragmentShader);
  GLuint program = 0;
  if (vs != 0 && fs != 0) program = glCreateProgram();
  if (program != 0) {
    glAttachShader(program, vs);
    glAttachShader(program, fs);
    glLinkProgram(program);
    GLint ok = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (ok == 0) {
      char log[2048] = {};
      glGetProgramInfoLog(program, sizeof log, nullptr, log);
      std::fprintf(stderr, "Quarn Zirare shader: %s\n", log);
      glDeleteProgram(program);
      program = 0;
    }
  }
  // A shader attached to a program is just marked for deletion here and goes away with the
  // program, so the linked program stays usable.
  if (vs != 0) glDeleteShader(vs);
  if (fs != 0) glDeleteShader(fs);
  return program;
}

// Cuts the text to fit and always ends it with a zero byte; a null source gives an empty string.
void copyText(char* dst, size_t size, const char* src) {
  std::snprintf(dst, size, "%s", src != nullptr ? src : "");
}

// Fills g->device through EGL's device query extensions. On an early return the field keeps the
// empty string it got from calloc.
void readRenderNode(ZQGraphics* g) {
  auto query_display = reinterpret_cast<PFNEGLQUERYDISPLAYATTRIBEXTPROC>(
      eglGetProcAddress("eglQueryDisplayAttribEXT"));
  auto query_device = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(
      eglGetProcAddress("eglQueryDeviceStringEXT"));
  if (query_display == nullptr || query_device == nullptr) return;
  EGLAttrib device = 0;
  if (query_display(g->display, EGL_DEVICE_EXT, &device) != EGL_TRUE || device == 0) return;
#ifdef EGL_DRM_RENDER_NODE_FILE_EXT
  copyText(g->device, sizeof g->device,
           query_device(reinterpret_cast<EGLDeviceEXT>(device), EGL_DRM_RENDER_NODE_FILE_EXT));
#endif
  eglGetError();  // a display without a render node leaves an error behind
}

// Empties one slot and leaves the other alone. It may be called on an empty or half-filled slot,
// which is how failed uploads are undone.
void releaseSlot(ZQGraphics* g, int slot) {
  for (int p = 0; p < 2; ++p) {
    const int i = 2 * slot + p;
    if (g->planes[i] != 0) glDeleteTextures(1, &g->planes[i]);
    if (g->images[i] != EGL_NO_IMAGE_KHR && g->destroy_image != nullptr) {
      g->destroy_image(g->display, g->images[i]);
    }
    g->planes[i] = 0;
    g->images[i] = EGL_NO_IMAGE_KHR;
  }
  g->upload_width[slot] = 0;
  g->upload_height[slot] = 0;
  g->upload_imported[slot] = 0;
}

// Zeroing the names also turns exact drawing off, since zq_graphics_draw tests both of them.
void deleteExact(ZQGraphics* g) {
  if (g->exact_image != 0) glDeleteTextures(1, &g->exact_image);
  if (g->exact_cells != 0) glDeleteTextures(1, &g->exact_cells);
  g->exact_image = g->exact_cells = 0;
  g->exact_width = g->exact_height = g->exact_columns = g->exact_rows = 0;
}

// Keeps the framebuffer object, which makeTwoPassTarget attaches to the next texture.
void deleteAcross(ZQGraphics* g) {
  if (g->across != 0) glDeleteTextures(1, &g->across);
  g->across = 0;
  g->across_width = g->across_height = 0;
}

// Deletes every GL object of the layer; the context must be current.
void deleteObjects(ZQGraphics* g) {
  releaseSlot(g, 0);
  releaseSlot(g, 1);
  if (g->pointer != 0) glDeleteTextures(1, &g->pointer);
  deleteExact(g);
  deleteAcross(g);
  if (g->across_framebuffer != 0) glDeleteFramebuffers(1, &g->across_framebuffer);
  if (g->vertex_array != 0) glDeleteVertexArrays(1, &g->vertex_array);
  for (GLuint& program : g->programs) {
    if (program != 0) glDeleteProgram(program);
    program = 0;
  }
  g->pointer = g->across_framebuffer = g->vertex_array = 0;
}

// Attaches one DMA-BUF plane to the bound texture; `index` is the plane
// texture's place (2 x slot + plane).
bool importPlane(ZQGraphics* g, int index, int32_t width, int32_t height,
                 const ZQDMAPlanes* planes) {
  // Even places are luma, odd ones chroma: index 3 is the chroma plane of slot 1.
  const int plane = index % 2;
  // At most 17 entries are used: six pairs, two more pairs for the modifier, and the terminator.
  EGLint attrs[32];
  int n = 0;
  attrs[n++] = EGL_WIDTH;
  attrs[n++] = width;
  attrs[n++] = EGL_HEIGHT;
  attrs[n++] = height;
  attrs[n++] = EGL_LINUX_DRM_FOURCC_EXT;
  attrs[n++] = plane == 0 ? kFourccR8 : kFourccGR88;
  // Both planes use the PLANE0 attributes because each is imported as a single-plane image of its
  // own. The file descriptors are not closed here.
  attrs[n++] = EGL_DMA_BUF_PLANE0_FD_EXT;
  attrs[n++] = planes->fd[plane];
  attrs[n++] = EGL_DMA_BUF_PLANE0_OFFSET_EXT;
  attrs[n++] = planes->offset[plane];
  attrs[n++] = EGL_DMA_BUF_PLANE0_PITCH_EXT;
  attrs[n++] = planes->pitch[plane];
  if (planes->modifiers != 0 && g->dma_modifiers != 0) {
    attrs[n++] = EGL_DMA_BUF_PLANE0_MODIFIER_LO_EXT;
    // EGL attributes are 32 bits wide here, so the 64-bit modifier travels as a low and a high
    // half.
    attrs[n++] = static_cast<EGLint>(planes->modifier[plane] & 0xffffffffu);
    attrs[n++] = EGL_DMA_BUF_PLANE0_MODIFIER_HI_EXT;
    attrs[n++] = static_cast<EGLint>(planes->modifier[plane] >> 32);
  }
  attrs[n++] = EGL_NONE;
  EGLImageKHR image =
      g->create_image(g->display, EGL_NO_CONTEXT, EGL_LINUX_DMA_BUF_EXT, nullptr, attrs);
  if (image == EGL_NO_IMAGE_KHR) return false;
  // Stored before the texture is attached, so that releaseSlot destroys the image if the
  // attachment raises an error.
  g->images[index] = image;
  g->image_target(GL_TEXTURE_2D, static_cast<GLeglImageOES>(image));
  return true;
}

// Makes sure an intermediate texture of this size exists and is attached to the framebuffer. On
// failure it returns false and zq_graphics_draw falls back to one pass.
bool makeTwoPassTarget(ZQGraphics* g, int32_t width, int32_t height) {
  if (g->across != 0 && g->across_width == width && g->across_height == height) return true;
  deleteAcross(g);
  if (g->across_framebuffer == 0) glGenFramebuffers(1, &g->across_framebuffer);
  glActiveTexture(GL_TEXTURE7);
  glGenTextures(1, &g->across);
  glBindTexture(GL_TEXTURE_2D, g->across);
  // Catmull-Rom weights can be negative, so the horizontal result may leave 0..1. A float texture
  // carries that into the vertical pass, which clamps at the end; RGBA8 clips it earlier. Storage
  // made this way cannot be resized, hence the new texture for a new size.
  glTexStorage2D(GL_TEXTURE_2D, 1, g->float_buffers != 0 ? GL_RGBA16F : GL_RGBA8, width, height);
  setSampling(GL_NEAREST);
  glBindFramebuffer(GL_FRAMEBUFFER, g->across_framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, g->across, 0);
  const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glBindTexture(GL_TEXTURE_2D, 0);
  if (!noError() || !complete) {
    deleteAcross(g);
    return false;
  }
  g->across_width = width;
  g->across_height = height;
  return true;
}

// A variant may have compiled a uniform out. Its location is then -1, which GL ignores without an
// error.
void uniformInt(GLuint program, const char* name, GLint v) {
  glUniform1i(glGetUniformLocation(program, name), v);
}

}  // namespace

extern "C" {

ZQGraphics* zq_graphics_new(void* egl_display, void* egl_surface, void* egl_context, int32_t width,
                            int32_t height) {
  if (egl_display == nullptr || egl_surface == nullptr || egl_context == nullptr) return nullptr;
  // The zeroed record lets zq_graphics_free run on a partly built one, since zero names are
  // skipped.
  auto* g = static_cast<ZQGraphics*>(std::calloc(1, sizeof(ZQGraphics)));
  if (g == nullptr) return nullptr;
  g->display = static_cast<EGLDisplay>(egl_display);
  g->surface = static_cast<EGLSurface>(egl_surface);
  g->context = static_cast<EGLContext>(egl_context);
  if (eglMakeCurrent(g->display, g->surface, g->surface, g->context) != EGL_TRUE) {
    std::free(g);
    return nullptr;
  }
  // A swap must not wait for the display: frames are paced by the window.
  eglSwapInterval(g->display, 0);
  g->window_width = width;
  g->window_height = height;
  drainErrors();
  // The other variants are built when first drawn with.
  g->programs[0] = link(0);
  if (g->programs[0] == 0) {
    zq_graphics_free(g);
    return nullptr;
  }
  glGenVertexArrays(1, &g->vertex_array);
  glActiveTexture(GL_TEXTURE1);
  glGenTextures(1, &g->pointer);
  glBindTexture(GL_TEXTURE_2D, g->pointer);
  setSampling(GL_NEAREST);
  // One transparent texel until the first pointer image, so the unit is never incomplete.
  const uint8_t clear[4] = {0, 0, 0, 0};
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, clear);
  glBindTexture(GL_TEXTURE_2D, 0);
  const auto* vendor = reinterpret_cast<const char*>(glGetString(GL_VENDOR));
  const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  std::snprintf(g->name, sizeof g->name, "%s / %s", vendor != nullptr ? vendor : "",
                renderer != nullptr ? renderer : "");
  readRenderNode(g);
  const char* egl_extensions = eglQueryString(g->display, EGL_EXTENSIONS);
  g->dma_import = hasWord(egl_extensions, "EGL_EXT_image_dma_buf_import") ? 1 : 0;
  g->dma_modifiers = hasWord(egl_extensions, "EGL_EXT_image_dma_buf_import_modifiers") ? 1 : 0;
  const char* gl_extensions = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
  g->float_buffers = hasWord(gl_extensions, "GL_EXT_color_buffer_float") ||
                             hasWord(gl_extensions, "GL_EXT_color_buffer_half_float")
                         ? 1
                         : 0;
  g->create_image =
      reinterpret_cast<PFNEGLCREATEIMAGEKHRPROC>(eglGetProcAddress("eglCreateImageKHR"));
  g->destroy_image =
      reinterpret_cast<PFNEGLDESTROYIMAGEKHRPROC>(eglGetProcAddress("eglDestroyImageKHR"));
  g->image_target = reinterpret_cast<PFNGLEGLIMAGETARGETTEXTURE2DOESPROC>(
      eglGetProcAddress("glEGLImageTargetTexture2DOES"));
  // Leaves a clean error state for the first call that checks it.
  drainErrors();
  return g;
}

const char* zq_graphics_name(ZQGraphics* g) { return g != nullptr ? g->name : ""; }

const char* zq_graphics_device(ZQGraphics* g) { return g != nullptr ? g->device : ""; }

// Must come before the draw of a frame, because zq_graphics_draw places the picture using the
// window size stored here.
int zq_graphics_begin(ZQGraphics* g, int32_t width, int32_t height) {
  if (g == nullptr) return 0;
  if (eglMakeCurrent(g->display, g->surface, g->surface, g->context) != EGL_TRUE) return 0;
  g->window_width = width;
  g->window_height = height;
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glViewport(0, 0, width, height);
  // The context is shared with the window toolkit, and a scissor left enabled would limit the
  // clear to part of the window.
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_STENCIL_TEST);
  glClearColor(kBackground[0], kBackground[1], kBackground[2], kBackground[3]);
  glClear(GL_COLOR_BUFFER_BIT);
  return 1;
}

void zq_graphics_unlock(ZQGraphics* g) {
  if (g == nullptr) return;
  eglMakeCurrent(g->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

// Fills both planes of a slot from exactly one source. Bytes reuse textures of the same size;
// DMA-BUF planes get new textures and EGL images. If a step fails the whole slot is emptied, so a
// previous picture in it is gone as well.
int zq_graphics_upload(ZQGraphics* g, int32_t slot, int32_t width, int32_t height,
                       const uint8_t* nv12, const ZQDMAPlanes* planes) {
  if (g == nullptr || width <= 1 || height <= 1 || (slot != 0 && slot != 1)) return 0;
  // Rejects both "neither source" and "both sources".
  if ((nv12 == nullptr) == (planes == nullptr)) return 0;
  if (width % 2 != 0 || height % 2 != 0) return 0;
  const bool import = planes != nullptr;
  bool reuse = false;
  if (import) {
    // eglGetProcAddress may return a pointer for a function the display does not support, so the
    // extension flag is checked as well.
    if (g->dma_import == 0 || g->create_image == nullptr || g->destroy_image == nullptr ||
        g->image_target == nullptr) {
      return 0;
    }
    // Without the modifier extension the layout cannot be passed on, so a nonzero modifier is
    // refused. Zero means linear, and importPlane then leaves the attributes out.
    if (g->dma_modifiers == 0 && planes->modifiers != 0 &&
        (planes->modifier[0] != 0 || planes->modifier[1] != 0)) {
      return 0;
    }
    releaseSlot(g, slot);
  } else {
    // An imported texture is backed by an EGL image and must not be overwritten with bytes, hence
    // the test of upload_imported.
    reuse = g->upload_imported[slot] == 0 && g->upload_width[slot] == width &&
            g->upload_height[slot] == height && g->planes[2 * slot] != 0 &&
            g->planes[2 * slot + 1] != 0;
    if (!reuse) releaseSlot(g, slot);
  }
  drainErrors();
  // Rows are tightly packed. At GL's default alignment of 4, a width of 1366 would be read as 1368
  // bytes a row and the picture would shear.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  bool ok = true;
  for (int p = 0; p < 2 && ok; ++p) {
    const int i = 2 * slot + p;
    const int32_t pw = p == 0 ? width : width / 2;
    const int32_t ph = p == 0 ? height : height / 2;
    const GLenum format = p == 0 ? GL_RED : GL_RG;
    // Chroma follows the luma bytes: at 1920 x 1080 it starts at byte 2073600 and is read as 960 x
    // 540 two-byte texels. The cast keeps the product out of 32-bit arithmetic.
    const uint8_t* bytes =
        nv12 != nullptr ? nv12 + (p == 0 ? 0 : static_cast<size_t>(width) * height) : nullptr;
    glActiveTexture(GL_TEXTURE0 + i);
    if (reuse) {
      glBindTexture(GL_TEXTURE_2D, g->planes[i]);
      setSampling(GL_NEAREST);
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, pw, ph, format, GL_UNSIGNED_BYTE, bytes);
    } else {
      glGenTextures(1, &g->planes[i]);
      glBindTexture(GL_TEXTURE_2D, g->planes[i]);
      setSampling(GL_NEAREST);
      if (import) {
        ok = importPlane(g, i, pw, ph, planes);
      } else {
        glTexImage2D(GL_TEXTURE_2D, 0, p == 0 ? GL_R8 : GL_RG8, pw, ph, 0, format, GL_UNSIGNED_BYTE,
                     bytes);
      }
    }
    ok = ok && noError();
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  if (!ok) {
    releaseSlot(g, slot);
    return 0;
  }
  g->upload_width[slot] = width;
  g->upload_height[slot] = height;
  g->upload_imported[slot] = import ? 1 : 0;
  // The shader scales with this size and also finds chroma samples inside the auxiliary luma plane
  // by it, so slot 1 is expected to hold a picture of the same size.
  if (slot == 0) {
    g->video_width = width;
    g->video_height = height;
  }
  return 1;
}

// Converts nothing itself: it checks that the needed planes exist and records the mode, and the
// shader does the work during the draw. A refusal leaves the earlier mode in place.
int zq_graphics_convert(ZQGraphics* g, int32_t aux) {
  if (g == nullptr || g->planes[0] == 0 || g->planes[1] == 0) return 0;
  if (aux != 0 && (g->planes[2] == 0 || g->planes[3] == 0)) return 0;
  g->refined = aux != 0 ? 1 : 0;
  return 1;
}

// Replaces the pointer image and its size. There is no result: bad arguments or lack of memory
// keep the old image.
void zq_graphics_cursor(ZQGraphics* g, int32_t kind, int32_t width, int32_t height, int32_t pitch,
                        const uint8_t* data) {
  (void)width;  // the texture's size follows the pitch
  if (g == nullptr || g->pointer == 0 || data == nullptr || height <= 0 || pitch <= 0) return;
  if (kind != 3 && pitch < 4) return;
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, g->pointer);
  setSampling(GL_NEAREST);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  if (kind == 3) {
    // One byte holds eight pixels, so the texture is as wide as the pitch. Its height covers both
    // masks, and the shader looks for the XOR rows one pointer height below the AND rows.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, pitch, height, 0, GL_RED, GL_UNSIGNED_BYTE, data);
  } else {
    // A colour row may end in padding that is not a whole pixel, which GL
    // cannot skip: such rows are packed to whole pixels first.
    const int32_t texels = pitch / 4;
    uint8_t* packed = nullptr;
    if (pitch % 4 != 0) {
      packed = static_cast<uint8_t*>(
          std::malloc(static_cast<size_t>(texels) * 4 * static_cast<size_t>(height)));
      if (packed == nullptr) {
        glBindTexture(GL_TEXTURE_2D, 0);
        return;
      }
      for (int32_t r = 0; r < height; ++r) {
        std::memcpy(packed + static_cast<size_t>(r) * texels * 4,
                    data + static_cast<size_t>(r) * static_cast<size_t>(pitch),
                    static_cast<size_t>(texels) * 4);
      }
    }
    // The bytes are blue first but are uploaded as RGBA; the shader swaps them back by reading
    // .bgr.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, texels, height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 packed != nullptr ? packed : data);
    std::free(packed);
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  drainErrors();
}

// Replaces the exact textures with new ones of the given size. A width or height of 0 or less just
// removes them and counts as success. New storage has no defined contents, so pixels and cells
// must be uploaded before a draw uses them.
int zq_graphics_exact(ZQGraphics* g, int32_t width, int32_t height, int32_t columns, int32_t rows) {
  if (g == nullptr) return 0;
  deleteExact(g);
  if (width <= 0 || height <= 0) return 1;
  if (columns <= 0 || rows <= 0) return 0;
  drainErrors();
  glActiveTexture(GL_TEXTURE5);
  glGenTextures(1, &g->exact_image);
  glBindTexture(GL_TEXTURE_2D, g->exact_image);
  glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, width, height);
  setSampling(GL_NEAREST);
  glActiveTexture(GL_TEXTURE6);
  glGenTextures(1, &g->exact_cells);
  glBindTexture(GL_TEXTURE_2D, g->exact_cells);
  glTexStorage2D(GL_TEXTURE_2D, 1, GL_R8, columns, rows);
  setSampling(GL_NEAREST);
  glBindTexture(GL_TEXTURE_2D, 0);
  if (!noError()) {
    deleteExact(g);
    return 0;
  }
  g->exact_width = width;
  g->exact_height = height;
  g->exact_columns = columns;
  g->exact_rows = rows;
  return 1;
}

// Uploads one rectangle out of a full image. x and y are the position both in `pixels` and in the
// texture; a rectangle that leaves the texture raises a GL error and gives 0.
int zq_graphics_exact_pixels(ZQGraphics* g, int32_t x, int32_t y, int32_t width, int32_t height,
                             int32_t row_length, const uint8_t* pixels) {
  if (g == nullptr || g->exact_image == 0 || pixels == nullptr || width < 1 || height < 1) return 0;
  // Written as a subtraction so that x + width cannot overflow.
  if (x < 0 || y < 0 || row_length < width || x > row_length - width) return 0;
  drainErrors();
  glActiveTexture(GL_TEXTURE5);
  glBindTexture(GL_TEXTURE_2D, g->exact_image);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, row_length);
  // With row_length 1920, x 64 and y 2 the first pixel is at (2 x 1920 + 64) x 4 = byte 15616.
  const uint8_t* first =
      pixels +
      (static_cast<size_t>(y) * static_cast<size_t>(row_length) + static_cast<size_t>(x)) * 4;
  glTexSubImage2D(GL_TEXTURE_2D, 0, x, y, width, height, GL_RGBA, GL_UNSIGNED_BYTE, first);
  // Otherwise later uploads in this context would step through their data with this row length.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glBindTexture(GL_TEXTURE_2D, 0);
  return noError() ? 1 : 0;
}

// Replaces the whole grid. The shader switches a cell on from half intensity, so bytes 128 to 255
// show exact pixels and 0 to 127 the decoded picture.
int zq_graphics_exact_cells(ZQGraphics* g, const uint8_t* cells) {
  if (g == nullptr || g->exact_cells == 0 || cells == nullptr) return 0;
  drainErrors();
  glActiveTexture(GL_TEXTURE6);
  glBindTexture(GL_TEXTURE_2D, g->exact_cells);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, g->exact_columns, g->exact_rows, GL_RED, GL_UNSIGNED_BYTE,
                  cells);
  glBindTexture(GL_TEXTURE_2D, 0);
  return noError() ? 1 : 0;
}

// Draws the source rectangle of the picture into the destination rectangle, both measured from the
// top left. It binds eight texture units, picks the program variants, runs one or two passes and
// then resets the program, vertex array and viewport.
int zq_graphics_draw(ZQGraphics* g, int32_t dx, int32_t dy, int32_t dw, int32_t dh, int32_t sx,
                     int32_t sy, int32_t sw, int32_t sh, int32_t pointer_shown, int32_t pointer_x,
                     int32_t pointer_y, int32_t pointer_width, int32_t pointer_height,
                     int32_t pointer_kind, int32_t exact_on, int32_t exact_x, int32_t exact_y,
                     int32_t sharp) {
  if (g == nullptr || g->programs[0] == 0 || g->planes[0] == 0 || g->planes[1] == 0) return 0;
  if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return 0;
  drainErrors();
  // True when at least one axis shrinks. With `sharp`, 1920 x 1080 into 1280 x 720 goes through a
  // 1280 x 1080 intermediate texture; enlarging stays with the single pass.
  const bool reduced = (dw != sw || dh != sh) && (dw < sw || dh < sh);
  const bool two = sharp != 0 && reduced && makeTwoPassTarget(g, dw, sh);
  glDisable(GL_BLEND);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_STENCIL_TEST);
  glBindVertexArray(g->vertex_array);
  static const char* const kPlaneSamplers[4] = {"main_y", "main_uv", "aux_y", "aux_uv"};
  for (int i = 0; i < 4; ++i) {
    // Without an auxiliary picture its samplers get the main luma and chroma textures, so that
    // they are bound to something complete.
    const GLuint texture = g->planes[i] != 0 ? g->planes[i] : g->planes[i % 2];
    glActiveTexture(GL_TEXTURE0 + i);
    glBindTexture(GL_TEXTURE_2D, texture);
    // The plain one-pass variant relies on the sampler for bilinear scaling, while uploads set
    // nearest. Variants that fetch single texels are not affected by the filter.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  }
  glActiveTexture(GL_TEXTURE4);
  glBindTexture(GL_TEXTURE_2D, g->pointer);
  const bool exact = exact_on != 0 && g->exact_image != 0 && g->exact_cells != 0;
  glActiveTexture(GL_TEXTURE5);
  glBindTexture(GL_TEXTURE_2D, exact ? g->exact_image : g->pointer);
  glActiveTexture(GL_TEXTURE6);
  glBindTexture(GL_TEXTURE_2D, exact ? g->exact_cells : g->pointer);
  glActiveTexture(GL_TEXTURE7);
  // The intermediate texture must not be bound for sampling while the first pass renders into it,
  // so the pointer image takes its unit until that pass is done.
  glBindTexture(GL_TEXTURE_2D, g->pointer);

  // Every program of the draw gets the same uniforms.
  const auto use = [&](int pass) {
    // Only the one-pass program samples nearest; the vertical pass reads the
    // intermediate texture alone.
    const int index = programIndex(pass, pass == 0 && dw == sw && dh == sh,
                                   pass != 2 && g->refined != 0, pass != 2 && exact);
    // A failed build leaves 0 behind, so the next draw that needs the variant tries again.
    if (g->programs[index] == 0) g->programs[index] = link(index);
    const GLuint p = g->programs[index];
    if (p == 0) return false;
    glUseProgram(p);
    for (int i = 0; i < 4; ++i) uniformInt(p, kPlaneSamplers[i], i);
    uniformInt(p, "pointer_image", 4);
    uniformInt(p, "exact_image", 5);
    uniformInt(p, "exact_cells", 6);
    uniformInt(p, "across", 7);
    glUniform2i(glGetUniformLocation(p, "exact_origin"), exact_x, exact_y);
    glUniform2i(glGetUniformLocation(p, "exact_size"), g->exact_width, g->exact_height);
    glUniform2i(glGetUniformLocation(p, "drawn"), dw, dh);
    glUniform2f(glGetUniformLocation(p, "window_size"), static_cast<GLfloat>(g->window_width),
                static_cast<GLfloat>(g->window_height));
    glUniform2f(glGetUniformLocation(p, "video_size"), static_cast<GLfloat>(g->video_width),
                static_cast<GLfloat>(g->video_height));
    glUniform4f(glGetUniformLocation(p, "destination"), static_cast<GLfloat>(dx),
                static_cast<GLfloat>(dy), static_cast<GLfloat>(dw), static_cast<GLfloat>(dh));
    glUniform4f(glGetUniformLocation(p, "source"), static_cast<GLfloat>(sx),
                static_cast<GLfloat>(sy), static_cast<GLfloat>(sw), static_cast<GLfloat>(sh));
    glUniform4i(glGetUniformLocation(p, "pointer_rect"), pointer_x, pointer_y, pointer_width,
                pointer_height);
    uniformInt(p, "pointer_visible", pointer_shown != 0 ? 1 : 0);
    uniformInt(p, "pointer_format", pointer_kind);
    return true;
  };

  bool ok = true;
  if (two) {
    glBindFramebuffer(GL_FRAMEBUFFER, g->across_framebuffer);
    // One fragment per destination column and source row. Row 0 is the top source row, so this
    // pass needs no vertical flip.
    glViewport(0, 0, dw, sh);
    ok = use(1);
    if (ok) glDrawArrays(GL_TRIANGLES, 0, 3);
    glActiveTexture(GL_TEXTURE7);
    glBindTexture(GL_TEXTURE_2D, g->across);
  }
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // GL counts from the bottom: in a window 1080 high, dy 100 and dh 800 give 1080 - 100 - 800 =
  // 180. The shader turns gl_FragCoord.y round again with window_size.
  glViewport(dx, g->window_height - dy - dh, dw, dh);
  ok = ok && use(two ? 2 : 0);
  if (ok) glDrawArrays(GL_TRIANGLES, 0, 3);

  glActiveTexture(GL_TEXTURE7);
  glBindTexture(GL_TEXTURE_2D, 0);
  // The toolkit's renderer draws next in the same context.
  glActiveTexture(GL_TEXTURE0);
  glUseProgram(0);
  glBindVertexArray(0);
  glViewport(0, 0, g->window_width, g->window_height);
  g->last_passes = two ? 2 : 1;
  // noError stands first so that errors are cleared even when a program could not be built.
  return noError() && ok ? 1 : 0;
}

int zq_graphics_last_passes(ZQGraphics* g, int32_t* across_width, int32_t* across_height) {
  if (g == nullptr) return 0;
  // The intermediate texture outlives the draw that made it, so its size is reported just when the
  // last draw used it.
  if (across_width != nullptr) *across_width = g->last_passes == 2 ? g->across_width : 0;
  if (across_height != nullptr) *across_height = g->last_passes == 2 ? g->across_height : 0;
  return g->last_passes;
}

// The sync object is handed out as an integer. The caller owns it and must pass it to
// zq_graphics_delete_fence, as waiting does not release it.
uint64_t zq_graphics_fence(void) {
  if (eglGetCurrentContext() == EGL_NO_CONTEXT) return 0;
  GLsync fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(fence));
}

int zq_graphics_wait(uint64_t fence, int32_t block) {
  if (fence == 0 || eglGetCurrentContext() == EGL_NO_CONTEXT) return -1;
  GLsync sync = reinterpret_cast<GLsync>(static_cast<uintptr_t>(fence));
  // The limit is in nanoseconds. A poll does not flush, so the fence can signal only once its
  // commands have been submitted some other way, such as by a blocking wait or a buffer swap.
  const GLenum r = glClientWaitSync(sync, block != 0 ? GL_SYNC_FLUSH_COMMANDS_BIT : 0,
                                    block != 0 ? 50000000u : 0u);
  if (r == GL_ALREADY_SIGNALED || r == GL_CONDITION_SATISFIED) return 1;
  if (r == GL_WAIT_FAILED) return -1;
  return 0;
}

void zq_graphics_delete_fence(uint64_t fence) {
  if (fence == 0 || eglGetCurrentContext() == EGL_NO_CONTEXT) return;
  glDeleteSync(reinterpret_cast<GLsync>(static_cast<uintptr_t>(fence)));
}

// Blocks until the GPU has completed all commands issued so far; does nothing without a current
// context.
void zq_graphics_finish(void) {
  if (eglGetCurrentContext() == EGL_NO_CONTEXT) return;
  glFinish();
}

// With the swap interval of 0 set in zq_graphics_new, the swap is not held back for the display's
// refresh.
int zq_graphics_present(ZQGraphics* g) {
  if (g == nullptr) return 0;
  return eglSwapBuffers(g->display, g->surface) == EGL_TRUE ? 1 : 0;
}

int zq_graphics_commit(void* wl_display, void* wl_surface) {
  if (wl_display == nullptr || wl_surface == nullptr) return -1;
  // The commit is just queued in the client's buffer; the flush sends it to the compositor.
  wl_surface_commit(static_cast<struct wl_surface*>(wl_surface));
  return wl_display_flush(static_cast<struct wl_display*>(wl_display));
}

void zq_graphics_free(ZQGraphics* g) {
  if (g == nullptr) return;
  // GL objects can be deleted only with their context current. If that fails, just the record is
  // freed.
  if (eglMakeCurrent(g->display, g->surface, g->surface, g->context) == EGL_TRUE) {
    glFinish();
    deleteObjects(g);
    eglMakeCurrent(g->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
  std::free(g);
}

}  // extern "C"

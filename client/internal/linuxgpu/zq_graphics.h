// The native drawing layer of the renderer: EGL and OpenGL ES 3 code that
// draws a decoded picture, its lossless cells and the remote pointer into the
// window's surface. It works on the window's own EGL display, surface and
// context (the window toolkit made them); it never creates or destroys them.
// Every function takes null and bad arguments without aborting. All calls
// except zq_graphics_new, zq_graphics_begin, zq_graphics_commit and
// zq_graphics_free expect the context current on the calling thread.
#pragma once

#include <stdint.h>

#include "client/internal/avcodec/zq_soft.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZQGraphics ZQGraphics;

// Takes the window's EGL display, surface and context (EGLDisplay,
// EGLSurface, EGLContext), makes the context current on the surface, builds
// the program; null on failure (nothing of the window's is released). The
// context stays current on success.
ZQGraphics* zq_graphics_new(void* egl_display, void* egl_surface, void* egl_context, int32_t width,
                            int32_t height);
// "vendor / renderer"; the DRM render node that draws, or "".
const char* zq_graphics_name(ZQGraphics* g);
const char* zq_graphics_device(ZQGraphics* g);
// Makes the context current, binds the window's framebuffer at width x
// height and clears it to the background colour. 1, or 0 when the context
// cannot be made current.
int zq_graphics_begin(ZQGraphics* g, int32_t width, int32_t height);
// Makes no context current on the calling thread.
void zq_graphics_unlock(ZQGraphics* g);
// Slot 0 is the main picture, slot 1 the auxiliary one. Either NV12 bytes
// (width x height x 3/2, even sizes) or DMA-BUF planes. 1 on success.
int zq_graphics_upload(ZQGraphics* g, int32_t slot, int32_t width, int32_t height,
                       const uint8_t* nv12, const ZQDMAPlanes* planes);
int zq_graphics_convert(ZQGraphics* g, int32_t aux);
// kind 1 colour with alpha, 2 masked colour (4 bytes a pixel, blue, green,
// red, alpha), 3 monochrome (AND mask rows above XOR mask rows). `data`
// holds pitch x height bytes.
void zq_graphics_cursor(ZQGraphics* g, int32_t kind, int32_t width, int32_t height, int32_t pitch,
                        const uint8_t* data);
int zq_graphics_exact(ZQGraphics* g, int32_t width, int32_t height, int32_t columns, int32_t rows);
// `pixels` holds (y + height - 1) x row_length + x + width RGBA pixels at least.
int zq_graphics_exact_pixels(ZQGraphics* g, int32_t x, int32_t y, int32_t width, int32_t height,
                             int32_t row_length, const uint8_t* pixels);
// `cells` holds columns x rows bytes.
int zq_graphics_exact_cells(ZQGraphics* g, const uint8_t* cells);
int zq_graphics_draw(ZQGraphics* g, int32_t dx, int32_t dy, int32_t dw, int32_t dh, int32_t sx,
                     int32_t sy, int32_t sw, int32_t sh, int32_t pointer_shown, int32_t pointer_x,
                     int32_t pointer_y, int32_t pointer_width, int32_t pointer_height,
                     int32_t pointer_kind, int32_t exact_on, int32_t exact_x, int32_t exact_y,
                     int32_t sharp);
// How the last draw ran: 1 or 2 passes (0 before any draw), and the size of
// the intermediate texture of a two-pass draw.
int zq_graphics_last_passes(ZQGraphics* g, int32_t* across_width, int32_t* across_height);
// Fences over all GPU commands issued so far; 0 when none could be made.
uint64_t zq_graphics_fence(void);
// 1 signalled, 0 not yet, -1 failed. Blocking waits last at most 50 ms.
int zq_graphics_wait(uint64_t fence, int32_t block);
void zq_graphics_delete_fence(uint64_t fence);
void zq_graphics_finish(void);
// Swaps the window surface's buffers; 1 on success.
int zq_graphics_present(ZQGraphics* g);
// Commits a wl_surface and flushes its wl_display without drawing: the
// result of the flush, -1 for null handles.
int zq_graphics_commit(void* wl_display, void* wl_surface);
// Deletes the layer's own GL objects (when the context can be made current)
// and the record; the window's display, surface and context stay.
void zq_graphics_free(ZQGraphics* g);

#ifdef __cplusplus
}
#endif

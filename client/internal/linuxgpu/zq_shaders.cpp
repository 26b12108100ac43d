#include "client/internal/linuxgpu/zq_graphics_internal.h"

namespace quarn::linuxgpu::internal {

// One triangle that covers the viewport, from the vertex index alone.
const char* const kVertexShader = R"(#version 300 es
void main() {
  vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
  gl_Position = vec4(2.0 * p - 1.0, 0.0, 1.0);
}
)";

// Converts NV12 to RGB (refined to full colour by the aux picture), scales
// it in one bilinear pass or two Catmull-Rom passes, lays the exact cells
// over it and composites the remote pointer. Positions are in decoded-picture
// pixels unless named otherwise. Built per pass (PASS 0: one pass, 1:
// horizontal into the intermediate texture, 2: vertical into the window) and
// per mode (NEAREST, REFINED, EXACT, each 0 or 1): software renderers run
// every branch of a shader, taken or not, so the untaken ones are left out.
const char* const kFragmentShader = R"(
precision highp float;
precision highp int;
precision highp sampler2D;

uniform sampler2D main_y;
uniform sampler2D main_uv;
uniform sampler2D aux_y;
uniform sampler2D aux_uv;
uniform sampler2D pointer_image;
uniform sampler2D exact_image;
uniform sampler2D exact_cells;
uniform sampler2D across;

const bool refined = REFINED != 0;
const bool nearest = NEAREST != 0;
const bool exact_on = EXACT != 0;
uniform ivec2 exact_origin;
uniform ivec2 exact_size;
uniform ivec2 drawn;
uniform vec2 window_size;
uniform vec2 video_size;
uniform vec4 destination;
uniform vec4 source;
uniform ivec4 pointer_rect;
uniform bool pointer_visible;
uniform int pointer_format;

out vec4 color;

int value(sampler2D t, ivec2 p) {
  return int(round(texelFetch(t, p, 0).r * 255.0));
}

ivec2 inside(ivec2 p) {
  ivec2 lo = ivec2(source.xy);
  ivec2 hi = lo + ivec2(source.zw) - 1;
  return clamp(p, lo, hi);
}

bool exactAt(ivec2 q, out vec3 c) {
  c = vec3(0.0);
  if (!exact_on) return false;
  ivec2 e = q - exact_origin;
  if (any(lessThan(e, ivec2(0))) || any(greaterThanEqual(e, exact_size))) return false;
  if (texelFetch(exact_cells, e >> 6, 0).r < 0.5) return false;
  c = texelFetch(exact_image, e, 0).rgb;
  return true;
}

vec3 hqAt(ivec2 p) {
  int y = value(main_y, p);
  ivec2 h = p >> 1;
  int u;
  int v;
  bool xodd = (p.x & 1) == 1;
  bool yodd = (p.y & 1) == 1;
  if (!refined || (!xodd && !yodd)) {
    vec2 uv = texelFetch(main_uv, h, 0).rg;
    u = int(round(uv.r * 255.0));
    v = int(round(uv.g * 255.0));
  } else if (xodd && !yodd) {
    int hw = int(video_size.x) / 2;
    u = value(aux_y, h);
    v = value(aux_y, h + ivec2(hw, 0));
  } else if (!xodd && yodd) {
    ivec2 half_size = ivec2(video_size) / 2;
    u = value(aux_y, h + ivec2(0, half_size.y));
    v = value(aux_y, h + half_size);
  } else {
    vec2 uv = texelFetch(aux_uv, h, 0).rg;
    u = int(round(uv.r * 255.0));
    v = int(round(uv.g * 255.0));
  }
  int c = 76309 * (y - 16);
  int d = u - 128;
  int e = v - 128;
  ivec3 rgb = ivec3((c + 117489 * e + 32768) >> 16, (c - 13975 * d - 34925 * e + 32768) >> 16,
                    (c + 138438 * d + 32768) >> 16);
  return vec3(clamp(rgb, 0, 255)) / 255.0;
}

vec3 matrixRGB(float luma, vec2 chroma) {
  float y = (luma * 255.0 - 16.0) / 219.0;
  float u = (chroma.r * 255.0 - 128.0) / 224.0;
  float v = (chroma.g * 255.0 - 128.0) / 224.0;
  return vec3(y + 1.5748 * v, y - 0.187324 * u - 0.468124 * v, y + 1.8556 * u);
}

vec3 fastAt(ivec2 q, bool spread) {
  float luma = texelFetch(main_y, q, 0).r;
  vec2 chroma = spread ? texture(main_uv, (vec2(q) + 0.5) / video_size).rg
                       : texelFetch(main_uv, q >> 1, 0).rg;
  return matrixRGB(luma, chroma);
}

vec3 pixelAt(ivec2 q, bool spread) {
  q = inside(q);
  vec3 c;
  if (exactAt(q, c)) return c;
  if (refined) return hqAt(q);
  return clamp(fastAt(q, spread), 0.0, 1.0);
}

vec3 tapRGB(ivec2 q) {
  q = inside(q);
  vec3 c;
  if (exactAt(q, c)) return c;
  if (refined) return hqAt(q);
  return fastAt(q, true);
}

float cr(float x) {
  float t = abs(x);
  if (t < 1.0) return (1.5 * t - 2.5) * t * t + 1.0;
  if (t < 2.0) return ((-0.5 * t + 2.5) * t - 4.0) * t + 2.0;
  return 0.0;
}

ivec3 bytesOf(vec3 c) {
  return ivec3(round(clamp(c, 0.0, 1.0) * 255.0));
}

vec3 withPointer(vec3 picture, vec2 p) {
  if (!pointer_visible) return picture;
  ivec2 q = ivec2(floor(p)) - pointer_rect.xy;
  if (any(lessThan(q, ivec2(0))) || any(greaterThanEqual(q, pointer_rect.zw))) return picture;
  if (pointer_format == 3) {
    int bit = 7 - (q.x & 7);
    int a = value(pointer_image, ivec2(q.x / 8, q.y));
    int x = value(pointer_image, ivec2(q.x / 8, q.y + pointer_rect.w));
    int and_mask = ((a >> bit) & 1) == 1 ? 255 : 0;
    int xor_mask = ((x >> bit) & 1) == 1 ? 255 : 0;
    return vec3((bytesOf(picture) & and_mask) ^ xor_mask) / 255.0;
  }
  vec4 t = texelFetch(pointer_image, q, 0);
  vec3 pc = t.bgr;
  if (pointer_format == 2) {
    if (t.a > 0.5) return vec3(bytesOf(picture) ^ bytesOf(pc)) / 255.0;
    return pc;
  }
  return pc * t.a + picture * (1.0 - t.a);
}

void main() {
#if PASS == 1
  ivec2 o = ivec2(gl_FragCoord.xy);
  float s = source.z / destination.z;
  float stretch = max(s, 1.0);
  float c = source.x + (float(o.x) + 0.5) * s - 0.5;
  int row = int(source.y) + o.y;
  vec3 sum = vec3(0.0);
  float weights = 0.0;
  int last = int(floor(c + 2.0 * stretch));
  for (int i = int(ceil(c - 2.0 * stretch)); i <= last; i++) {
    float k = cr((float(i) - c) / stretch);
    sum += k * tapRGB(ivec2(i, row));
    weights += k;
  }
  color = vec4(sum / weights, 1.0);
#else
  vec2 t = vec2(gl_FragCoord.x, window_size.y - gl_FragCoord.y);
  vec2 p = source.xy + (t - destination.xy) * source.zw / destination.zw;
  vec3 rgb;
#if PASS == 2
  vec2 local = t - destination.xy;
  int column = clamp(int(local.x), 0, drawn.x - 1);
  int rows = int(source.w);
  float s = source.w / destination.w;
  float stretch = max(s, 1.0);
  float c = local.y * s - 0.5;
  vec3 sum = vec3(0.0);
  float weights = 0.0;
  int last = int(floor(c + 2.0 * stretch));
  for (int j = int(ceil(c - 2.0 * stretch)); j <= last; j++) {
    float k = cr((float(j) - c) / stretch);
    sum += k * texelFetch(across, ivec2(column, clamp(j, 0, rows - 1)), 0).rgb;
    weights += k;
  }
  rgb = clamp(sum / weights, 0.0, 1.0);
#else
  if (nearest) {
    rgb = pixelAt(ivec2(floor(p)), false);
  } else if (refined || exact_on) {
    vec2 q = p - 0.5;
    ivec2 a = ivec2(floor(q));
    vec2 f = fract(q);
    vec3 top = mix(pixelAt(a, true), pixelAt(a + ivec2(1, 0), true), f.x);
    vec3 bottom = mix(pixelAt(a + ivec2(0, 1), true), pixelAt(a + ivec2(1, 1), true), f.x);
    rgb = mix(top, bottom, f.y);
  } else {
    vec2 at = p / video_size;
    rgb = clamp(matrixRGB(texture(main_y, at).r, texture(main_uv, at).rg), 0.0, 1.0);
  }
#endif
  color = vec4(withPointer(rgb, p), 1.0);
#endif
}
)";

}  // namespace quarn::linuxgpu::internal

// Stands for a generated protocol header, which keeps its own names.
#pragma once
struct wl_demo_thing {
  int Field_Name;
};

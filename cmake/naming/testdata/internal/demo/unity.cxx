// Stands for a unity batch of the build: it only includes the folder's sources.
#include "internal/demo/names_a.cpp"
#include "internal/demo/names_b.cpp"

// The coefficient engine's sources, compiled into one test wrapper with it:
// every wrapper that reaches the engine includes this one list.
#ifndef QUARVEL_TEST_ENGINE_SOURCES_H
#define QUARVEL_TEST_ENGINE_SOURCES_H
#include "engine_class_moments.cpp"
#include "engine_coefficients.cpp"
#include "engine_curvature.cpp"
#include "engine_densities.cpp"
#include "engine_moments.cpp"
#include "engine_products.cpp"
#include "engine_small_columns.cpp"
#include "engine_transform_moments.cpp"
#include "engine_table_probability.cpp"
#include "engine_tiny_moments.cpp"
#include "engine_windows.cpp"
#endif

// Internal: compiling and linking one GL program from two GLSL sources.
#pragma once

#include <epoxy/gl.h>

#include <string>

/// The program, or 0 with `error` set to the compiler's or linker's log.
GLuint meter_gl_build_program(const char* vertex_source, const char* fragment_source, std::string& error);
/// True when the current context is OpenGL 3.2 or later (what the programs need).
bool meter_gl_context_usable(std::string& error);

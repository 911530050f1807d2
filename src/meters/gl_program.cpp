/*
 * Compiles a vertex and a fragment shader from GLSL source, links them into one program and
 * reports any failure through the caller's string, which is written only when a step fails. It
 * also checks that the current context is desktop OpenGL 3.2 or later.
 */
#include "meters/gl_program.h"

#include <vector>

namespace {

std::string shader_log(GLuint shader) {
  GLint length = 0;
  glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
  // The reported length is 0 when there is no log, so the buffer always holds at least one zero
  // byte and data() is a valid empty string.
  std::vector<char> log(static_cast<size_t>(length > 0 ? length : 1), '\0');
  glGetShaderInfoLog(shader, static_cast<GLsizei>(log.size()), nullptr, log.data());
  return log.data();
}

std::string program_log(GLuint program) {
  GLint length = 0;
  glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
  std::vector<char> log(static_cast<size_t>(length > 0 ? length : 1), '\0');
  glGetProgramInfoLog(program, static_cast<GLsizei>(log.size()), nullptr, log.data());
  return log.data();
}

GLuint compile(GLenum type, const char* source, std::string& error) {
  const GLuint shader = glCreateShader(type);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok == GL_TRUE) return shader;
  // The prefix tells which stage failed; the failed shader is deleted before returning 0.
  error = (type == GL_VERTEX_SHADER ? "vertex shader: " : "fragment shader: ") + shader_log(shader);
  glDeleteShader(shader);
  return 0;
}

}  // namespace

GLuint meter_gl_build_program(const char* vertex_source, const char* fragment_source, std::string& error) {
  const GLuint vs = compile(GL_VERTEX_SHADER, vertex_source, error);
  // A vertex failure returns before the fragment source is compiled, so `error` holds only the
  // vertex log.
  if (vs == 0) return 0;
  const GLuint fs = compile(GL_FRAGMENT_SHADER, fragment_source, error);
  if (fs == 0) {
    // The vertex shader already compiled and would otherwise be leaked.
    glDeleteShader(vs);
    return 0;
  }
  const GLuint program = glCreateProgram();
  glAttachShader(program, vs);
  glAttachShader(program, fs);
  glLinkProgram(program);
  // GL only flags attached shaders for deletion; they are freed with the program, so both link
  // outcomes release them.
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint ok = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (ok == GL_TRUE) return program;
  error = "link: " + program_log(program);
  glDeleteProgram(program);
  return 0;
}

bool meter_gl_context_usable(std::string& error) {
  const int version = epoxy_gl_version();
  // epoxy reports the version times ten, so 3.2 is 32; an OpenGL ES context fails whatever its
  // version.
  if (epoxy_is_desktop_gl() && version >= 32) return true;
  // A context reporting 31 gives "3.1".
  error = "OpenGL 3.2 or later is needed, the context has " + std::to_string(version / 10) + "." +
          std::to_string(version % 10);
  return false;
}

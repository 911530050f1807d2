/*
 * Writes a small SOFA SimpleFreeFieldHRIR file through netCDF-4. It holds a grid of source
 * positions, listener and ear geometry, and one click per impulse response, with a sample rate,
 * tap count and delays taken from the caller. writer_t carries the netCDF handle and a sticky ok
 * flag, so the many define and put calls need no checks of their own, and the return value reports
 * whether any of them failed. The calls follow netCDF's order: attributes, dimensions and
 * variables in define mode, then nc_enddef, then the data.
 */
#include "mixer/sofa_fixture.h"

#include <netcdf.h>

#include <cmath>
#include <cstring>

namespace mixer_test {

namespace {

struct writer_t {
  int nc = -1;
  bool ok = true;
  // Once a call fails, ok stays false; later calls still run, but their status is ignored.
  void check(int status) { ok = ok && status == NC_NOERR; }
  void text(int var, const char* name, const char* value) {
    check(nc_put_att_text(nc, var, name, std::strlen(value), value));
  }
  // Every variable is double, with its dimension ids taken in the order given.
  int variable(const char* name, std::initializer_list<int> dims) {
    int id = -1;
    const std::vector<int> d(dims);
    check(nc_def_var(nc, name, NC_DOUBLE, static_cast<int>(d.size()), d.data(), &id));
    return id;
  }
};

}  // namespace

bool write_sofa_fixture(const std::string& path, const sofa_fixture_t& f) {
  std::vector<double> positions;  // azimuth, elevation, distance
  // 3 elevations × 8 azimuths gives 24 points; the two poles added next make m = 26.
  for (int el : {-45, 0, 45}) {
    for (int az = 0; az < 360; az += 45) positions.insert(positions.end(), {double(az), double(el), 1.2});
  }
  positions.insert(positions.end(), {0, 90, 1.2, 0, -90, 1.2});
  const size_t m = positions.size() / 3;
  writer_t w;
  // NC_CLOBBER replaces an existing file; if creation fails, nothing is written and false is
  // returned.
  if (nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &w.nc) != NC_NOERR) return false;
  const char* globals[][2] = {
      {"Conventions", "SOFA"}, {"Version", "2.1"}, {"SOFAConventions", "SimpleFreeFieldHRIR"},
      {"SOFAConventionsVersion", "1.0"}, {"APIName", "tavlin tests"}, {"APIVersion", "1.0"}, {"DataType", "FIR"},
      {"RoomType", "free field"}, {"Title", "test set"}, {"DateCreated", "2026-01-01 00:00:00"},
      {"DateModified", "2026-01-01 00:00:00"}, {"AuthorContact", "none"}, {"Organization", "none"},
      {"License", "no license"}, {"ApplicationName", "tests"}, {"ApplicationVersion", "1"}, {"Comment", ""},
      {"History", ""}, {"References", ""}, {"Origin", ""}, {"ListenerShortName", "test"}, {"DatabaseName", "tests"}};
  for (const auto& g : globals) w.text(NC_GLOBAL, g[0], g[1]);
  int M, R, E, N, C, I;
  w.check(nc_def_dim(w.nc, "M", m, &M));
  w.check(nc_def_dim(w.nc, "R", 2, &R));
  w.check(nc_def_dim(w.nc, "E", 1, &E));
  w.check(nc_def_dim(w.nc, "N", static_cast<size_t>(f.taps), &N));
  w.check(nc_def_dim(w.nc, "C", 3, &C));
  w.check(nc_def_dim(w.nc, "I", 1, &I));
  const int listener = w.variable("ListenerPosition", {I, C});
  const int receiver = w.variable("ReceiverPosition", {R, C, I});
  const int source = w.variable("SourcePosition", {M, C});
  const int emitter = w.variable("EmitterPosition", {E, C, I});
  const int up = w.variable("ListenerUp", {I, C});
  const int view = w.variable("ListenerView", {I, C});
  const int ir = w.variable("Data.IR", {M, R, N});
  const int rate = w.variable("Data.SamplingRate", {I});
  const bool per_measurement = f.delays.size() == 2 * m;
  const int delay = w.variable("Data.Delay", {per_measurement ? M : I, R});
  for (int v : {listener, receiver, emitter, up, view}) w.text(v, "Type", "cartesian"), w.text(v, "Units", "metre");
  w.text(source, "Type", "spherical");
  w.text(source, "Units", "degree, degree, metre");
  w.text(rate, "Units", "hertz");
  w.check(nc_enddef(w.nc));

  // The ears sit 0.09 m either side on the y axis, and the listener faces +x with z up.
  const double zero3[3] = {0, 0, 0}, ears[6] = {0, 0.09, 0, 0, -0.09, 0}, z_up[3] = {0, 0, 1}, x_view[3] = {1, 0, 0};
  w.check(nc_put_var_double(w.nc, listener, zero3));
  w.check(nc_put_var_double(w.nc, receiver, ears));
  w.check(nc_put_var_double(w.nc, emitter, zero3));
  w.check(nc_put_var_double(w.nc, up, z_up));
  w.check(nc_put_var_double(w.nc, view, x_view));
  w.check(nc_put_var_double(w.nc, source, positions.data()));
  std::vector<double> data(m * 2 * static_cast<size_t>(f.taps), 0.0);
  for (size_t i = 0; i < m; ++i) {
    // facing_left is sin(az)·cos(el). At az 90, el 0 it is 1, giving 0.9 at receiver 0 (+y) and
    // 0.3 at receiver 1; at az 0 both ears get 0.6.
    const double az = positions[3 * i] * 3.14159265358979 / 180;
    const double facing_left = std::sin(az) * std::cos(positions[3 * i + 1] * 3.14159265358979 / 180);
    // The click is written at tap 4, so taps must be at least 5.
    data[(i * 2 + 0) * static_cast<size_t>(f.taps) + 4] = 0.6 + 0.3 * facing_left;
    data[(i * 2 + 1) * static_cast<size_t>(f.taps) + 4] = 0.6 - 0.3 * facing_left;
  }
  w.check(nc_put_var_double(w.nc, ir, data.data()));
  w.check(nc_put_var_double(w.nc, rate, &f.sample_rate));
  w.check(nc_put_var_double(w.nc, delay, f.delays.data()));
  w.check(nc_close(w.nc));
  return w.ok;
}

}  // namespace mixer_test

// Private state of the PipeWire backend.
#pragma once

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/backends/pipewire/pw_hal.h"
#include "devices/hal/listener_hub.h"

namespace hal {

struct pw_node_t {
  uint32_t global_id = 0;
  object_id_t id = c_unknown_object;
  std::string name;         // node.name: the persistent UID
  std::string description;  // node.description: the name shown
  std::string media_class;
  std::vector<std::string> positions;  // audio.position, short names
  uint32_t channels = 0;         // the format's count when the node has one, else the properties'
  uint32_t props_channels = 0;   // from audio.channels / audio.position
  uint32_t format_channels = 0;  // from the node's current Format param, 0 until it has one
  bool has_info = false;
  bool listed = false;
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
};

struct pw_graph_settings_t {
  double rate = 48000;
  double force_rate = 0;
  std::vector<double> allowed_rates;
  uint32_t quantum = 1024;
  uint32_t force_quantum = 0;
  uint32_t min_quantum = 32;
  uint32_t max_quantum = 2048;
  double effective_rate() const { return force_rate > 0 ? force_rate : rate; }
  uint32_t effective_quantum() const { return force_quantum > 0 ? force_quantum : quantum; }
};

/// One direction of a started device; the process callback reads it on the data thread.
struct pw_io_stream_t {
  pw_stream* stream = nullptr;
  spa_hook listener{};
  bool capture = false;
  // A device with both directions: the capture stream's cycle also fills the playback stream
  // (its partner), so the IO procedure runs once per graph cycle with both directions.
  pw_io_stream_t* partner = nullptr;
  bool driven_by_partner = false;  // the playback side of such a pair: its own callback does nothing
  // Playback side of a pair: where the IO procedure writes in a cycle that finds no free
  // playback buffer (while the stream starts or renegotiates), so every call keeps both
  // directions. Sized at start for the largest quantum the graph allows.
  std::vector<float> spare;
  uint32_t channels = 0;
  uint32_t rate = 0;  // the stream's own rate; the graph may run at another and resample
  io_proc_t proc = nullptr;
  void* client_data = nullptr;
  object_id_t device = c_unknown_object;
  uint64_t sample_time = 0;
  std::atomic<bool> active{false};
  std::atomic<int> in_process{0};
};

struct pw_io_proc_t {
  io_proc_id_t id = 0;
  object_id_t device = c_unknown_object;
  io_proc_t proc = nullptr;
  void* client_data = nullptr;
  std::vector<std::unique_ptr<pw_io_stream_t>> streams;
};

class pw_hal_impl_t final : public pw_hal_t {
 public:
  pw_hal_impl_t();
  ~pw_hal_impl_t() override;
  bool connect(std::string& error);

  bool settle() override;
  status_t device_ids(std::vector<object_id_t>& ids) override;
  status_t default_device(bool input, object_id_t& id) override;
  status_t property_data_size(object_id_t object, const property_address_t& address, uint32_t& bytes) override;
  status_t is_alive(object_id_t device, bool& alive) override;
  status_t name(object_id_t device, std::string& name) override;
  status_t uid(object_id_t device, std::string& uid) override;
  status_t nominal_sample_rate(object_id_t device, double& rate) override;
  status_t set_nominal_sample_rate(object_id_t device, double rate) override;
  status_t available_sample_rates(object_id_t device, std::vector<value_range_t>& rates) override;
  status_t buffer_frame_size(object_id_t device, uint32_t& frames) override;
  status_t set_buffer_frame_size(object_id_t device, uint32_t frames) override;
  status_t buffer_frame_size_range(object_id_t device, std::vector<value_range_t>& ranges) override;
  status_t stream_configuration(object_id_t device, scope_e scope, std::vector<uint32_t>& channels) override;
  status_t add_listener(object_id_t object, const property_address_t& address, listener_proc_t proc,
                        void* client_data) override;
  status_t remove_listener(object_id_t object, const property_address_t& address, listener_proc_t proc,
                           void* client_data) override;
  status_t create_io_proc(object_id_t device, io_proc_t proc, void* client_data, io_proc_id_t& id) override;
  status_t destroy_io_proc(object_id_t device, io_proc_id_t id) override;
  status_t start(object_id_t device, io_proc_id_t id) override;
  status_t stop(object_id_t device, io_proc_id_t id) override;
  void release_forced_settings() override;

  // PipeWire loop thread, with the loop locked.
  void on_global(uint32_t global_id, const char* type, const spa_dict* props);
  void on_global_remove(uint32_t global_id);
  void on_node_info(pw_node_t* node, const pw_node_info* info);
  void on_node_format(pw_node_t* node, uint32_t channels);
  void on_metadata(bool settings, uint32_t subject, const char* key, const char* value);
  void on_core_done(int seq);
  void on_core_error(uint32_t id, int seq, int res, const char* message);

 private:
  pw_node_t* node_by_id(object_id_t id);  // with mutex_ held
  object_id_t id_by_node_name(const std::string& name);  // with mutex_ held
  void update_defaults(std::vector<property_address_t>& changed);  // with mutex_ held
  bool roundtrip();
  status_t write_setting(const char* key, const std::string& value);
  status_t open_streams(pw_io_proc_t& io);  // loop locked
  void close_streams(pw_io_proc_t& io);     // not on the loop thread

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  spa_hook core_listener_{};
  spa_hook registry_listener_{};
  pw_metadata* settings_md_ = nullptr;
  pw_metadata* default_md_ = nullptr;
  spa_hook settings_listener_{};
  spa_hook default_listener_{};
  int pending_seq_ = 0;
  int done_seq_ = -1;

  std::mutex mutex_;  // guards the tables below (taken inside the loop lock, never around it)
  std::map<uint32_t, std::unique_ptr<pw_node_t>> nodes_;  // by global id
  std::map<object_id_t, pw_node_t*> by_id_;               // listed or not, until the node goes
  object_id_t next_id_ = 2;
  pw_graph_settings_t settings_;
  // What this process last wrote to clock.force-rate / clock.force-quantum (0: nothing), to be
  // written back as 0 on the way out.
  double forced_rate_ = 0;
  uint32_t forced_quantum_ = 0;
  std::string default_sink_name_;
  std::string default_source_name_;
  object_id_t default_output_ = c_unknown_object;
  object_id_t default_input_ = c_unknown_object;
  std::map<io_proc_id_t, std::unique_ptr<pw_io_proc_t>> procs_;
  io_proc_id_t next_proc_id_ = 1;
  listener_hub_t hub_{"pw_hal_notify"};
};

}  // namespace hal

/*
 * Declares the readers of the system and administration commands, which share one signature:
 * buffered content in, a Command or a message out. The content is taken by mutable reference
 * because field readers may move texts out of it, so it should not be read again afterwards.
 */
#pragma once
// Readers of the system and administration commands.

#include "core/json/value.h"
#include "executor/command/readers/record_reader.h"

namespace velmor::executor::readers {

CommandReadResult read_ping_command(json::Value& content);
CommandReadResult read_info_command(json::Value& content);
CommandReadResult read_health_command(json::Value& content);
CommandReadResult read_metrics_command(json::Value& content);
CommandReadResult read_storage_command(json::Value& content);
CommandReadResult read_describe_command(json::Value& content);
CommandReadResult read_config_get_command(json::Value& content);
CommandReadResult read_ipc_status_command(json::Value& content);
CommandReadResult read_ipc_stop_command(json::Value& content);
CommandReadResult read_remote_get_command(json::Value& content);
CommandReadResult read_configure_get_key_command(json::Value& content);

}  // namespace velmor::executor::readers

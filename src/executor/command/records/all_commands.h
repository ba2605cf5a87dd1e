#pragma once
// Every command record that has a reader in this build.

#include "executor/command/records/arrow_commands.h"
#include "executor/command/records/branch_commands.h"
#include "executor/command/records/event_commands.h"
#include "executor/command/records/graph_analytics_commands.h"
#include "executor/command/records/graph_commands.h"
#include "executor/command/records/hub_commands.h"
#include "executor/command/records/inference_commands.h"
#include "executor/command/records/json_commands.h"
#include "executor/command/records/kv_commands.h"
#include "executor/command/records/space_commands.h"
#include "executor/command/records/system_commands.h"
#include "executor/command/records/vector_commands.h"

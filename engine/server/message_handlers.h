#pragma once
// The handlers of the inbound request types, by family. Each reads its fields
// before it changes anything; a refused field prints its line and ends it.
#include "engine/server/wire_request.h"

// Session level.
void handlePing(WireRequest& r);
void handleCapabilitiesRequest(WireRequest& r);
void handleRefreshDevices(WireRequest& r);
void handleShutdown(WireRequest& r);
void handleDropWatch(WireRequest& r);
void handleNodeTelemetryWatch(WireRequest& r);

// Mixer, inputs and outputs (need the engine).
void handleSetInput(WireRequest& r);
void handleSetOutput(WireRequest& r);
void handleSetRoute(WireRequest& r);
void handleSetRouteGain(WireRequest& r);
void handleSetVolume(WireRequest& r);
void handleSetChannelOffset(WireRequest& r);
void handleSetChannelAlign(WireRequest& r);
void handleSetBusAlign(WireRequest& r);
void handleSetOutputVolume(WireRequest& r);
void handleSetVoiceChannels(WireRequest& r);
void handleResetLoudness(WireRequest& r);
void handleSetMute(WireRequest& r);
void handleMuteCue(WireRequest& r);
void handleSetInputMono(WireRequest& r);
void handleSetMuteOutput(WireRequest& r);
void handleSetSolo(WireRequest& r);

// Rack, node and band requests (need the engine); none sends anything back.
void handleDspAddNode(WireRequest& r);
void handleDspRemoveNode(WireRequest& r);
void handleDspReorderNode(WireRequest& r);
void handleDspSetParam(WireRequest& r);
void handleDspAddBand(WireRequest& r);
void handleDspRemoveBand(WireRequest& r);
void handleDspSetBandParam(WireRequest& r);
void handleDspSetBandEnabled(WireRequest& r);
void handleDspBypassNode(WireRequest& r);
void handleDspSetMonitorMode(WireRequest& r);

// Per-app routing requests; answered with their fixed refusals while per-app
// routing does not run.
void handleAppsList(WireRequest& r);
void handleAppsImmediate(WireRequest& r);
void handleAppsDeferred(WireRequest& r);

// plugins_list, plugins_scan, plugins_unblock and plugins_restore.
void handlePluginListRequest(WireRequest& r);

// Voices on a channel.
void handlePersonaEnable(WireRequest& r);
void handlePersonaPrewarm(WireRequest& r);
void handlePersonaDisable(WireRequest& r);
void handlePersonaSetIndexRate(WireRequest& r);
void handlePersonaSetPitch(WireRequest& r);
void handlePersonaSetDspParam(WireRequest& r);

// A plugin in a channel's chain: its file, its state and its editor.
void handleDspSetPlugin(WireRequest& r);
void handleDspPluginStateGet(WireRequest& r);
void handleDspPluginEditor(WireRequest& r);

void handleCompanionRequest(WireRequest& r);
void handleStateSnapshot(WireRequest& r);

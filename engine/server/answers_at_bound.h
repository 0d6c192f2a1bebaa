#pragma once
// Answers sent at their bound: a set whose rack is still being made when its
// bound nears (the machine too busy for the rack's own margin) is answered
// as it stands then, in its channel's order, by a watch that takes no rack
// lock. The driver later keeps the books of such an answer and sends nothing.
class ChannelRebuilds;

// The watch's thread: runs until the engine stops.
void watchAnswerBounds(ChannelRebuilds& rebuilds);

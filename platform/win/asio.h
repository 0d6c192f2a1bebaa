/*
 * Fixes the binary contract between a host and a driver: plain structs and function pointers for
 * data and callbacks, and a COM-style class for the calls. The host passes an ASIOBufferInfo array
 * and an ASIOCallbacks table to createBuffers, receives two buffer halves per channel, and after
 * start is called back with the index of the half to work on. Values and layouts must match on
 * both sides, so neither can be changed alone.
 */
#pragma once
// The ASIO driver interface as hosts call it: the types, error codes, message
// selectors and the IASIO operations in their published slot order. Written
// from the interface's public description; hosts and drivers of this system
// both compile against it.
#include "platform/win/com.h"

using ASIOBool = long;
using ASIOError = long;
using ASIOSampleRate = double;
using ASIOSampleType = long;

constexpr ASIOBool ASIOFalse = 0;
constexpr ASIOBool ASIOTrue = 1;

constexpr ASIOError ASE_OK = 0;
// Not zero, so a plain comparison with ASE_OK takes it for a failure.
constexpr ASIOError ASE_SUCCESS = 0x3f4847a0;
constexpr ASIOError ASE_NotPresent = -1000;
constexpr ASIOError ASE_HWMalfunction = -999;
constexpr ASIOError ASE_InvalidParameter = -998;
constexpr ASIOError ASE_InvalidMode = -997;
constexpr ASIOError ASE_SPNotAdvancing = -996;
constexpr ASIOError ASE_NoClock = -995;
constexpr ASIOError ASE_NoMemory = -994;

// Sample types, numbered as the interface publishes them.
constexpr ASIOSampleType ASIOSTInt16MSB = 0;
constexpr ASIOSampleType ASIOSTInt24MSB = 1;
constexpr ASIOSampleType ASIOSTInt32MSB = 2;
constexpr ASIOSampleType ASIOSTFloat32MSB = 3;
constexpr ASIOSampleType ASIOSTFloat64MSB = 4;
// The number at the end of these names is the count of significant bits within a 32-bit container.
constexpr ASIOSampleType ASIOSTInt32MSB16 = 8;
constexpr ASIOSampleType ASIOSTInt32MSB18 = 9;
constexpr ASIOSampleType ASIOSTInt32MSB20 = 10;
constexpr ASIOSampleType ASIOSTInt32MSB24 = 11;
constexpr ASIOSampleType ASIOSTInt16LSB = 16;
constexpr ASIOSampleType ASIOSTInt24LSB = 17;
constexpr ASIOSampleType ASIOSTInt32LSB = 18;
constexpr ASIOSampleType ASIOSTFloat32LSB = 19;
constexpr ASIOSampleType ASIOSTFloat64LSB = 20;
constexpr ASIOSampleType ASIOSTInt32LSB16 = 24;
constexpr ASIOSampleType ASIOSTInt32LSB18 = 25;
constexpr ASIOSampleType ASIOSTInt32LSB20 = 26;
constexpr ASIOSampleType ASIOSTInt32LSB24 = 27;
// The simulated driver has no storage format for the DSD types, so it reports 0 bytes for them.
constexpr ASIOSampleType ASIOSTDSDInt8LSB1 = 32;
constexpr ASIOSampleType ASIOSTDSDInt8MSB1 = 33;
constexpr ASIOSampleType ASIOSTDSDInt8NER8 = 40;

// asioMessage selectors.
constexpr long kAsioSelectorSupported = 1;
constexpr long kAsioEngineVersion = 2;
// A driver first sends kAsioSelectorSupported with one of these as the value, and sends the
// selector itself if the host answers 1.
constexpr long kAsioResetRequest = 3;
constexpr long kAsioBufferSizeChange = 4;
constexpr long kAsioResyncRequest = 5;
constexpr long kAsioLatenciesChanged = 6;
constexpr long kAsioOverload = 15;

// 64-bit values split into two 32-bit halves, high half first.
struct ASIOSamples {
    // The full value is hi * 2^32 + lo. Each field carries 32 bits even where unsigned long is
    // wider.
    unsigned long hi;
    unsigned long lo;
};
using ASIOTimeStamp = ASIOSamples;

struct ASIOClockSource {
    long index;
    long associatedChannel;
    long associatedGroup;
    ASIOBool isCurrentSource;
    // Room for 31 characters and the terminator.
    char name[32];
};

struct ASIOChannelInfo {
    long channel;  // in: which channel
    ASIOBool isInput;  // in
    ASIOBool isActive;
    long channelGroup;
    ASIOSampleType type;
    char name[32];
};

// One entry per channel wanted. Inputs and outputs are numbered separately, so input 0 and output
// 0 may both appear.
struct ASIOBufferInfo {
    ASIOBool isInput;  // in
    long channelNum;  // in
    void* buffers[2];  // out: the two halves
};

struct ASIOTime;

// The functions get no context pointer, so a host has to find its own state by other means. The
// driver may call them from a thread of its own.
struct ASIOCallbacks {
    void (*bufferSwitch)(long doubleBufferIndex, ASIOBool directProcess);
    void (*sampleRateDidChange)(ASIOSampleRate rate);
    long (*asioMessage)(long selector, long value, void* message, double* opt);
    ASIOTime* (*bufferSwitchTimeInfo)(ASIOTime* params, long doubleBufferIndex, ASIOBool directProcess);
};

// Calls go through the virtual table by position, so reordering, inserting or removing a function
// breaks hosts and drivers built separately.
struct IASIO : IUnknown {
    virtual ASIOBool init(void* sysHandle) = 0;
    virtual void getDriverName(char* name) = 0;
    virtual long getDriverVersion() = 0;
    virtual void getErrorMessage(char* text) = 0;
    virtual ASIOError start() = 0;
    virtual ASIOError stop() = 0;
    virtual ASIOError getChannels(long* numInputChannels, long* numOutputChannels) = 0;
    virtual ASIOError getLatencies(long* inputLatency, long* outputLatency) = 0;
    virtual ASIOError getBufferSize(long* minSize, long* maxSize, long* preferredSize, long* granularity) = 0;
    virtual ASIOError canSampleRate(ASIOSampleRate rate) = 0;
    virtual ASIOError getSampleRate(ASIOSampleRate* rate) = 0;
    virtual ASIOError setSampleRate(ASIOSampleRate rate) = 0;
    virtual ASIOError getClockSources(ASIOClockSource* clocks, long* numSources) = 0;
    virtual ASIOError setClockSource(long reference) = 0;
    virtual ASIOError getSamplePosition(ASIOSamples* position, ASIOTimeStamp* timeStamp) = 0;
    virtual ASIOError getChannelInfo(ASIOChannelInfo* info) = 0;
    virtual ASIOError createBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                                    ASIOCallbacks* callbacks) = 0;
    virtual ASIOError disposeBuffers() = 0;
    virtual ASIOError controlPanel() = 0;
    virtual ASIOError future(long selector, void* opt) = 0;
    virtual ASIOError outputReady() = 0;

protected:
    // Protected so that nobody deletes through the interface, since lifetime belongs to Release.
    // It is not virtual because that would add entries to the table.
    ~IASIO() = default;
};

// The interface identifier hosts commonly pass besides the driver's own CLSID.
constexpr GUID IID_IAsioCommon = {0x8F0D0A28, 0x0A2F, 0x11D4, {0xA6, 0xB7, 0x00, 0x60, 0x97, 0x9A, 0xCF, 0x6D}};

// Names and constants shared by the framework modules: the header keys an
// image carries, the history key of the command line and the variance dummy.
//
// Header only, nothing to call: read it as the list of names the other
// modules share.
#pragma once

#include "ipol.h" // VarDummy

// Header keys of an image, as they appear in KOV files.
inline constexpr const char* KDataVersion = "MorvDataVersion";
inline constexpr const char* KDummy = "Dummy";
inline constexpr const char* KDDummy = "DDummy";
inline constexpr const char* KOffset_1 = "Offset_1";
inline constexpr const char* KOffset_2 = "Offset_2";
inline constexpr const char* KCenter_1 = "Center_1";
inline constexpr const char* KCenter_2 = "Center_2";
inline constexpr const char* KBinSiz_1 = "BSize_1";
inline constexpr const char* KBinSiz_2 = "BSize_2";
inline constexpr const char* KPixSiz_1 = "PSize_1";
inline constexpr const char* KPixSiz_2 = "PSize_2";
inline constexpr const char* KSampleDistance = "SampleDistance";
inline constexpr const char* KWaveLength = "WaveLength";
inline constexpr const char* KDetRot_1 = "DetectorRotation_1";
inline constexpr const char* KDetRot_2 = "DetectorRotation_2";
inline constexpr const char* KDetRot_3 = "DetectorRotation_3";
inline constexpr const char* KTitle = "Title";
inline constexpr const char* KTime = "Time";
inline constexpr const char* KOrientation = "RasterOrientation";
inline constexpr const char* KProjection = "ProjectionType";
inline constexpr const char* KAxisType_1 = "AxisType_1";
inline constexpr const char* KAxisType_2 = "AxisType_2";

// Value of "MorvDataVersion" in every output header.
inline constexpr const char* MorvDataVersion = "2.40";

// History key under which the command line is recorded.
inline constexpr const char* MorvHistoryKey = "i0";

// The wildcard option parameter: leaves a value as it is.
inline constexpr const char* WildCard = "=";

// Variance of a pixel whose variance is unknown (VarDummy, shared with the
// averaging module so that both can be used in one file), and its tolerance.
inline constexpr float VarDDummy = 0.1f;

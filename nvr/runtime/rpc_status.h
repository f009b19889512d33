// The status vocabulary of the controller link: every "rpc.sts.*" and
// "ntp.sts.*" text the system reports. A layer that fails writes one of these
// into its status out-parameter; the RPC job copies it unchanged into the
// reply. No status literal appears anywhere else.
#ifndef QRVN_NVR_RPC_STATUS_H
#define QRVN_NVR_RPC_STATUS_H

// Request outcomes.
constexpr const char* kStsOk = "rpc.sts.ok";
constexpr const char* kStsErrorUnspecified = "rpc.sts.ErrorUnspecified";
constexpr const char* kStsErrorJsonRpcFmt = "rpc.sts.ErrorJsonRpcFmt";
constexpr const char* kStsErrorSshConn = "rpc.sts.ErrorSshConn";
constexpr const char* kStsErrorSsh = "rpc.sts.ErrorSsh";
constexpr const char* kStsErrorSshPublicKeyDifferent = "rpc.sts.ErrorSshPublicKeyDifferent";
constexpr const char* kStsErrorSshAuth = "rpc.sts.ErrorSshAuth";
constexpr const char* kStsErrorCameraNotRecognized = "rpc.sts.ErrorCameraNotRecognized";
constexpr const char* kStsErrorCameraModelNotSupported = "rpc.sts.ErrorCameraModelNotSupported";
constexpr const char* kStsErrorCameraFirmwareOutdated = "rpc.sts.ErrorCameraFirmwareOutdated";
// Followed by a blank and the managing NVR's three values, each in braces.
constexpr const char* kStsErrorCameraAlreadyManagedByOtherNvr =
    "rpc.sts.ErrorCameraAlreadyManagedByOtherNvr";
constexpr const char* kStsErrorCameraAlreadyManagedByThisNvr =
    "rpc.sts.ErrorCameraAlreadyManagedByThisNvr";
constexpr const char* kStsErrorCameraNotManagedByThisNvr = "rpc.sts.ErrorCameraNotManagedByThisNvr";
constexpr const char* kStsErrorManagedCamerasLimitReached =
    "rpc.sts.ErrorManagedCamerasLimitReached";
constexpr const char* kStsErrorCameraRebooting = "rpc.sts.ErrorCameraRebooting";
constexpr const char* kStsErrorConfig = "rpc.sts.ErrorConfig";
constexpr const char* kStsErrorNtp = "rpc.sts.ErrorNtp";
constexpr const char* kStsErrorMotionDataRead = "rpc.sts.ErrorMotionDataRead";
constexpr const char* kStsErrorIoHdd = "rpc.sts.ErrorIoHdd";
constexpr const char* kStsErrorFirmwareImageCorrupt = "rpc.sts.ErrorFirmwareImageCorrupt";
constexpr const char* kStsErrorEvostream = "rpc.sts.ErrorEvostream";
constexpr const char* kStsWarningSomeCountersUnavailable = "rpc.sts.WarningSomeCountersUnavailable";

// NTP probe outcomes.
constexpr const char* kNtpStsOk = "ntp.sts.ok";
constexpr const char* kNtpStsErrorDns = "ntp.sts.ErrorDns";
constexpr const char* kNtpStsErrorUnreachable = "ntp.sts.ErrorUnreachable";
constexpr const char* kNtpStsErrorNotInitialized = "ntp.sts.ErrorNotInitialized";
constexpr const char* kNtpStsErrorGeneric = "ntp.sts.ErrorGeneric";

// The whole vocabulary above, for what must name every text (the protocol
// reference is checked against it). A text added above is added here too.
constexpr const char* kStatusTexts[] = {
    kStsOk,
    kStsErrorUnspecified,
    kStsErrorJsonRpcFmt,
    kStsErrorSshConn,
    kStsErrorSsh,
    kStsErrorSshPublicKeyDifferent,
    kStsErrorSshAuth,
    kStsErrorCameraNotRecognized,
    kStsErrorCameraModelNotSupported,
    kStsErrorCameraFirmwareOutdated,
    kStsErrorCameraAlreadyManagedByOtherNvr,
    kStsErrorCameraAlreadyManagedByThisNvr,
    kStsErrorCameraNotManagedByThisNvr,
    kStsErrorManagedCamerasLimitReached,
    kStsErrorCameraRebooting,
    kStsErrorConfig,
    kStsErrorNtp,
    kStsErrorMotionDataRead,
    kStsErrorIoHdd,
    kStsErrorFirmwareImageCorrupt,
    kStsErrorEvostream,
    kStsWarningSomeCountersUnavailable,
    kNtpStsOk,
    kNtpStsErrorDns,
    kNtpStsErrorUnreachable,
    kNtpStsErrorNotInitialized,
    kNtpStsErrorGeneric,
};

// Synchronous answers: the text the daemon writes back on a request's own
// connection (not a status; the real result follows as a message).
constexpr const char* kRpcAnswerAccepted = "";  // a job was queued, or a ping recorded
constexpr const char* kRpcAnswerErr = "err";    // refused or invalid; preset before the handler
constexpr const char* kRpcAnswerTerminating =
    "NVR is now prepared to terminate, new requests are rejected";  // every request after "quit"

#endif  // QRVN_NVR_RPC_STATUS_H

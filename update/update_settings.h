// Settings of qrvn.update fixed when the program is built. The maintainer
// domain comes from the build (CMake cache variable
// QRVN_UPDATE_MAINTAINER_DOMAIN) so that a vendor build can set its own mail
// domain without a source change.
#ifndef QRVN_UPDATE_UPDATE_SETTINGS_H
#define QRVN_UPDATE_UPDATE_SETTINGS_H

#ifndef QRVN_UPDATE_MAINTAINER_DOMAIN
#error "QRVN_UPDATE_MAINTAINER_DOMAIN must be set by the build"
#endif

// Banner: "Quorvane <product> v<version> updater utility".
const char* const kUpdateProduct = "Veyra2";
const char* const kUpdateVersion = "2.1.0";
// Must appear (case-sensitive) in the package's Maintainer field.
const char* const kMaintainerDomain = QRVN_UPDATE_MAINTAINER_DOMAIN;
// Must appear (case-sensitive) in the package's Package field.
const char* const kPackageWord = "veyra";
// The installation log, created in the working directory; the ten X become
// random characters.
const char* const kLogTemplate = "veyra-update-XXXXXXXXXX.log";

#endif  // QRVN_UPDATE_UPDATE_SETTINGS_H

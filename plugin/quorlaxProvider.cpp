/*
 * The provider makes each device as a new quorlax, handed back as a raw pointer.
 */
#include "plugin/quorlaxProvider.h"

#include "device/quorlax.h"

quorlaxProvider::~quorlaxProvider() = default;

SMDSPDevice* quorlaxProvider::create() const { return new quorlax(); }

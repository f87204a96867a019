/*
 * The device-variant marker: whether the file kw_ctrl.cfg exists in the scan
 * directory. Both device layers ask it afresh at every exchange that depends
 * on the variant, so a marker created or removed takes effect at the next
 * exchange of every process, a running job's included.
 */
#ifndef ZARV_ZARVVARIANT_H
#define ZARV_ZARVVARIANT_H

/* Outcome of the latest CheckIsKW in this process. */
extern bool bIsKW;

/* Looks for the marker now; its presence, also left in bIsKW. */
bool CheckIsKW();

#endif

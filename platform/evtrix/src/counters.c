/* Stand-in for the maker's counter library libevtrix.so. The wrapper opens it beside the
 * symbol library; its counter functions are added here as the wrapper binds them. */

/* Keeps the translation unit non-empty until the first counter function arrives. */
static const int evtrix_unused __attribute__((unused)) = 0;

// Replaced as the utilities land.

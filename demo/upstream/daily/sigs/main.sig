signature set 7: alpha
signature set 7: beta
signature set 7: gamma
signature set 7: delta
